/*
 * Loads a folder of worksheet definitions into memory once and answers lookups by id from that
 * map, so the folder isn't read again afterwards. One unreadable or malformed file fails the whole
 * load.
 */
#include "app/preview/lint.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "app/preview/lint_util.h"

namespace rowlark::app::preview::lint {

Result<DefinitionLookup> DefinitionsFromFolder(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return Fail(fmt::format("{} is no folder", dir));
  // Shared ownership keeps the map alive in the returned lookup, whose copies all use this one
  // map.
  auto byId = std::make_shared<std::map<std::string, json::Value, std::less<>>>();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  if (ec) return Fail(fmt::format("cannot list {}: {}", dir, ec.message()));
  // Directory order is unspecified. Sorting settles which file wins when two share an id: emplace
  // below keeps the first, so a.json beats b.json.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto text = ReadSmallFile(file.string(), 16 * 1024 * 1024);
    if (!text) return std::unexpected(text.error());
    auto value = json::Unmarshal(*text);
    if (!value) return Fail(fmt::format("{} is not JSON: {}", file.string(), value.error().Message()));
    if (!value->is_object()) return Fail(fmt::format("{}: a worksheet definition is a JSON object", file.string()));
    std::string id = file.stem().string();
    // A member that is not a string is passed over: {"_id": 7, "id": "w1"} is stored under "w1".
    for (const char* member : {"_id", "id"}) {
      if (auto it = value->find(member); it != value->end() && it->is_string()) {
        id = it->get<std::string>();
        break;
      }
    }
    byId->emplace(id, std::move(*value));
  }
  return DefinitionLookup([byId](std::string_view id) -> Result<std::optional<json::Value>> {
    auto it = byId->find(id);
    if (it == byId->end()) return std::optional<json::Value>();
    return std::optional<json::Value>(it->second);
  });
}

}  // namespace rowlark::app::preview::lint
