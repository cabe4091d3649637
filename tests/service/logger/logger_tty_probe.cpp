// Writes one error line through a logger whose Log settings leave Output empty, so that the test can
// see which form the initial output (standard error) gets when it is a terminal.
#include "service/logger/logger.h"
#include "service/logger/setup.h"

int main() {
  rowlark::service::config::Log settings;
  settings.Level = 4;
  auto cleanup = rowlark::service::logger::NewLogger(settings);
  if (!cleanup) return 2;
  rowlark::service::logger::Errorf("probe");
  return 0;
}
