#include "service/config/config.h"

#include <iostream>
#include <mutex>

namespace rowlark::service::config {

Config C;

std::expected<Config, LoadError> Load(std::string_view path, std::vector<std::string>* unused) {
  auto credential = ReadCredentialOverrides();
  if (!credential) {
    return std::unexpected(LoadError{LoadErrorKind::kRead,
                                     credential.error().Wrap("credential ").Message()});
  }
  return Load<Config>(path, *credential, unused);
}

service::errors::Status MustLoad(std::string_view path, std::vector<std::string>* unused) {
  static std::once_flag once;
  service::errors::Status done;
  std::call_once(once, [&] {
    auto loaded = Load(path, unused);
    if (!loaded) {
      // Two spaces: the fixed text ends in one and the error follows after another.
      done = service::errors::Fail((loaded.error().kind == LoadErrorKind::kRead
                                        ? "Fatal error config file:  "
                                        : "unable to decode into struct:  ") +
                                   loaded.error().message);
      return;
    }
    C = std::move(*loaded);
  });
  return done;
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
