// The configuration loader: a file in one of the three formats plus environment overrides.
// Input: the first byte picks the format, the first line holds overrides "NAME=value;NAME=value",
// the rest is the file. Whatever loads must print; nothing may crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/config/loader.h"

namespace config = rowlark::service::config;
namespace settings = rowlark::service::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kExt[] = {"json", "yaml", "toml", "yml"};
  const std::string ext = kExt[data[0] % 4];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = rest.find('\n');
  std::string_view overrides = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
  std::string_view file = nl == std::string_view::npos ? rest : rest.substr(nl + 1);

  std::vector<std::string> names;
  while (!overrides.empty()) {
    const size_t semi = overrides.find(';');
    std::string_view one = overrides.substr(0, semi);
    overrides = semi == std::string_view::npos ? std::string_view() : overrides.substr(semi + 1);
    const size_t eq = one.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(one.substr(0, eq)), value(one.substr(eq + 1));
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
    names.push_back(std::move(name));
  }

  static const std::string path = "/tmp/rowlark-config-fuzz-" + std::to_string(::getpid());
  const std::string file_path = path + "." + ext;
  {
    std::ofstream out(file_path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  auto loaded = config::Load(file_path);
  if (loaded) {
    auto printed = config::ToPrintableJSON(*loaded);
    if (!printed) std::abort();  // a loaded configuration always prints
  }
  (void)settings::MaskURLPassword(file);
  std::remove(file_path.c_str());
  for (const auto& name : names) ::unsetenv(name.c_str());
  return 0;
}
