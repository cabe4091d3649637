// Rules on "columns": the worksheet the settings name, and the keys that must be its columns.
#include <fmt/format.h>

#include <algorithm>

#include "app/preview/lint_check.h"
#include "app/preview/lint_util.h"

namespace rowlark::app::preview::lint {

// Settles the worksheet's identity before using its definition. On nullopt, Settings falls back to
// SupposedDateColumns and the query's keys go unchecked against real columns.
std::optional<ExcelColNameTypeExtMap> TaskCheck::Worksheet(
    const model::entity::ExtFlowSettings& settings) {
  const auto& table = settings.Table;
  if (table.Name.empty() && !fromReferences_.contains("table.name")) {
    Add(Severity::kError, "table.name",
        "no worksheet name: the records request names no worksheet");
  }
  // Must precede the uses of table.ID below: an id built from references holds assumed values
  // here, so looking it up would report on a worksheet nobody named.
  if (fromReferences_.contains("table.id")) {
    Add(Severity::kNote, "table.id",
        "the worksheet is chosen at run time: it and the query's keys are not checked");
    return std::nullopt;
  }
  if (table.ID.empty()) {
    Add(Severity::kWarning, "table.id",
        "no worksheet id: the task finds no columns, projects nothing and "
        "rewrites no date column");
    return std::nullopt;
  }
  if (!opt_.definitions) return std::nullopt;
  auto definition = opt_.definitions(table.ID);
  if (!definition) {
    Add(Severity::kWarning, "table.id",
        fmt::format("the definition of \"{}\" could not be read: {}", table.ID,
                    definition.error().Message()));
    return std::nullopt;
  }
  // The outer result tells a failed read, the inner optional a missing definition; only the latter
  // is an error.
  if (!*definition) {
    Add(Severity::kError, "table.id",
        fmt::format("no worksheet \"{}\" in {}: the task would find no columns, "
                    "project nothing and rewrite no date column",
                    table.ID, opt_.definitionsOrigin));
    return std::nullopt;
  }
  const json::Value& def = **definition;
  // Names are compared only when both are known: a definition without a text name, or a name built
  // from references, raises nothing here.
  if (auto name = def.find("name");
      name != def.end() && name->is_string() && !fromReferences_.contains("table.name") &&
      !table.Name.empty() && name->get_ref<const std::string&>() != table.Name) {
    Add(Severity::kError, "table.name",
        fmt::format("\"{}\" is not the name of worksheet \"{}\" (\"{}\"): the columns come from "
                    "one worksheet, "
                    "the records from another",
                    table.Name, table.ID, name->get<std::string>()));
  }
  // Reads other worksheets through the same lookup, which the check above has shown to be set.
  // Failures go back to the caller as a status, not as findings.
  bll::RelatedReader related = [this](std::string_view id, model::entity::Table& out) -> Status {
    auto d = opt_.definitions(id);
    if (!d) return std::unexpected(d.error());
    if (!*d) return Fail(fmt::format("no worksheet \"{}\"", id));
    return model::entity::Decode(**d, out);
  };
  return bll::ColumnsOfDefinition(def, related);
}

// Collects keys from the filter itself, from the elements of its "$or", and from an "$and"
// directly inside those. {"due": 1, "$or": [{"start": 1, "$and": [{"end": 1}]}]} gives due, start
// and end. A top-level "$and" is not entered, as the task resolves no phrases there.
ExcelColNameTypeExtMap TaskCheck::SupposedDateColumns(const json::Value& query) {
  ExcelColNameTypeExtMap columns;
  const auto take = [&](const json::Value& object) {
    for (const auto& [key, v] : object.items()) {
      if (!key.starts_with('$') && !IsTimeKey(key)) columns[key].Format = "date";
    }
  };
  const auto filter = query.find("filter");
  if (filter == query.end() || !filter->is_object()) return columns;
  take(*filter);
  if (auto o = filter->find("$or"); o != filter->end() && o->is_array()) {
    for (const auto& element : *o) {
      if (!element.is_object()) continue;
      take(element);
      if (auto a = element.find("$and"); a != element.end() && a->is_array()) {
        for (const auto& inner : *a) {
          if (inner.is_object()) take(inner);
        }
      }
    }
  }
  return columns;
}

// Only the part before the first dot must be a column: "owner.name" is looked up as "owner", and a
// key without a dot is taken whole.
void TaskCheck::Field(const std::string& key, const std::string& path,
                      const ExcelColNameTypeExtMap& columns, const std::string& table) {
  const std::string head = key.substr(0, key.find('.'));
  if (columns.contains(head) || IsTimeKey(head) || head == "id" || head == "_id") return;
  std::vector<std::string> names;
  // The known columns are listed to help spot a misspelling; Add cuts the reason at
  // kMaxReasonBytes, so a wide worksheet's list may end early.
  for (const auto& [k, c] : columns) names.push_back(k);
  Add(Severity::kError, path,
      fmt::format("\"{}\" is no column of worksheet \"{}\" ({}) nor createTime or modifyTime", head,
                  table, Join(names, ", ")));
}

}  // namespace rowlark::app::preview::lint
