#include "service/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "service/logger/logger.h"

namespace rowlark::service::config {

Config C;

namespace {

[[noreturn]] void Die(std::string_view line) {
  service::logger::PrintLine(line);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

std::expected<Config, LoadError> Load(std::string_view path) {
  return Load<Config>(path);
}

void MustLoad(std::string_view path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto loaded = Load(path);
    if (!loaded) {
      // Two spaces: the fixed text ends in one and the error follows after another.
      Die((loaded.error().kind == LoadErrorKind::kRead ? "Fatal error config file:  "
                                                       : "unable to decode into struct:  ") +
          loaded.error().message);
    }
    C = std::move(*loaded);
  });
}

service::errors::Result<std::string> ToPrintableJSON(const Config& c) {
  return ToPrintableJSON<Config>(c);
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  auto text = ToPrintableJSON(C);
  if (!text) {
    std::cout << "[CONFIG] JSON marshal error: " << text.error().Message() << std::flush;
    return;
  }
  std::cout << *text << '\n' << std::flush;
}

}  // namespace rowlark::service::config
