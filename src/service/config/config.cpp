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

std::expected<Config, LoadError> Load(std::string_view path, std::vector<std::string>* unused) {
  auto credential = ReadCredentialOverrides();
  if (!credential) {
    return std::unexpected(LoadError{LoadErrorKind::kRead,
                                     credential.error().Wrap("credential ").Message()});
  }
  return Load<Config>(path, *credential, unused);
}

void MustLoad(std::string_view path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::vector<std::string> unused;
    auto loaded = Load(path, &unused);
    if (!loaded) {
      // Two spaces: the fixed text ends in one and the error follows after another.
      Die((loaded.error().kind == LoadErrorKind::kRead ? "Fatal error config file:  "
                                                       : "unable to decode into struct:  ") +
          loaded.error().message);
    }
    C = std::move(*loaded);
    if (!unused.empty()) {
      std::string names;
      for (const auto& n : unused) names += (names.empty() ? "" : ", ") + n;
      // Names only: the values are secrets. An override applies only to a key the file has.
      service::logger::Warnf(
          "credential overrides not applied, the configuration file has no such key: {}", names);
    }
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
