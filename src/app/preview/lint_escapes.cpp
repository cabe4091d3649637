// Rules on "escapes": the query as the "@#$" rewrite left it, its members and operators.
#include <fmt/format.h>

#include <algorithm>

#include "app/preview/lint_check.h"
#include "app/preview/lint_util.h"
#include "service/stores/mongodb/pipeline/operators.h"

namespace rowlark::app::preview::lint {
namespace {

namespace mongodb = service::stores::mongodb;

// Checks the rewritten query and reports through Add. Query tests the top-level members and hands
// an object filter to Filter, which shares the descent with Condition: Filter reads keys as fields
// or logical operators, Condition reads them as operators on one field. Operator's result steers
// both, since on false neither goes below that key. Column names are checked only while columns_
// holds a non-empty map.
size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the edit table is enough: after pass i, row[j] is the distance between the first i
  // characters of a and the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the previous pass's value here. It is saved before the overwrite
      // because the next column needs it as its diagonal.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

size_t CommonPrefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// The nearest known operator (at most two edits away; of equals, the one sharing the longest
// start).
std::string Suggest(std::string_view op) {
  std::string best;
  // best_d starts one past the limit, so distance 2 is accepted ("$exsits" to "$exists") and 3 is
  // not: the tie branch also needs a non-empty best.
  size_t best_d = 3, best_prefix = 0;
  for (std::string_view known : mongodb::QueryOperators()) {
    const size_t d = EditDistance(Lower(op), Lower(known));
    const size_t prefix = CommonPrefix(op, known);
    if (d < best_d || (d == best_d && !best.empty() && prefix > best_prefix)) {
      best_d = d;
      best_prefix = prefix;
      best = std::string(known);
    }
  }
  return best.empty() ? std::string() : fmt::format(" (did you mean \"{}\"?)", best);
}

}  // namespace

void TaskCheck::Query(const model::entity::ExtFlowSettings& settings, const json::Value& q) {
  const std::optional<ExcelColNameTypeExtMap>& columns = columns_;
  if (q.is_null()) return;
  if (!q.is_object()) {
    Add(Severity::kWarning, "query", "the query is not an object");
    return;
  }
  for (const auto& [key, v] : q.items()) {
    if (!mongodb::IsQueryOptionKey(key)) {
      std::vector<std::string> known(mongodb::QueryOptionKeys().begin(),
                                     mongodb::QueryOptionKeys().end());
      Add(Severity::kWarning, "query." + key,
          fmt::format("\"{}\" is no member of a query ({})", key, Join(known, ", ")));
    }
  }
  if (auto filter = q.find("filter"); filter != q.end()) {
    if (filter->is_object()) {
      Filter(*filter, "query.filter", columns ? &*columns : nullptr, settings.Table.ID);
      Unwalked(*filter, "", "", columns ? &*columns : nullptr, 0);
    } else if (!filter->is_null()) {
      Add(Severity::kWarning, "query.filter",
          "the filter is not an object: it is sent as it is, no time phrase rewritten");
    }
  }
  // Without columns there is nothing to compare with, so neither the sort keys nor "project" below
  // is looked at.
  if (!columns || columns->empty()) return;
  if (auto sort = q.find("sort"); sort != q.end() && sort->is_object()) {
    for (const auto& [key, v] : sort->items())
      Field(key, "query.sort." + key, *columns, settings.Table.ID);
  }
  if (q.contains("project")) {
    Add(Severity::kWarning, "query.project",
        "the task replaces \"project\" by all columns of the worksheet");
  }
}

void TaskCheck::Filter(const json::Value& filter, const std::string& path,
                       const ExcelColNameTypeExtMap* columns, const std::string& table) {
  for (const auto& [key, v] : filter.items()) {
    const std::string here = path + "." + key;
    if (key.starts_with('$')) {
      if (!Operator(key, here)) continue;
      if (key == "$and" || key == "$or" || key == "$nor") {
        if (!v.is_array()) {
          Add(Severity::kError, here, fmt::format("\"{}\" takes a list of conditions", key));
          continue;
        }
        for (size_t i = 0; i < v.size(); ++i) {
          // Entries that are not objects are passed over without a finding. The index becomes part
          // of the path, as in "query.filter.$or.1".
          if (v[i].is_object()) Filter(v[i], here + "." + std::to_string(i), columns, table);
        }
      }
      continue;
    }
    Suspicious(key, here);
    if (columns != nullptr && !columns->empty()) Field(key, here, *columns, table);
    Condition(v, here);
  }
}

void TaskCheck::Condition(const json::Value& v, const std::string& path) {
  if (!v.is_object()) return;
  for (const auto& [op, inner] : v.items()) {
    const std::string here = path + "." + op;
    // A key without "$" belongs to a literal value being compared, not to a column, so only its
    // spelling is tested.
    if (!op.starts_with('$')) {
      Suspicious(op, here);
      continue;
    }
    if (!Operator(op, here)) continue;
    // "$not" wraps another set of operators for the same field, so its content follows the same
    // rules.
    if (op == "$not") Condition(inner, here);
    // Keys in here name members of array elements, not worksheet columns; the null map turns the
    // column check off.
    if (op == "$elemMatch" && inner.is_object()) Filter(inner, here, nullptr, "");
  }
}

bool TaskCheck::Operator(const std::string& op, const std::string& path) {
  if (!mongodb::IsQueryOperator(op)) {
    Add(Severity::kError, path, fmt::format("\"{}\" is no query operator{}", op, Suggest(op)));
    return false;
  }
  // A known but opaque operator also gives false, without a finding: it is valid, but its operand
  // is not walked.
  return !mongodb::IsOpaqueQueryOperator(op);
}

void TaskCheck::Suspicious(const std::string& key, const std::string& path) {
  // Catches partial forms such as "@$gt", "#$gt" and "a@#b".
  if (key.find("@#") != std::string::npos || key.starts_with('@') || key.starts_with("#$")) {
    Add(Severity::kWarning, path,
        fmt::format("\"{}\" looks like a mistyped \"@#$\" operator; it is taken as a field", key));
  }
}

}  // namespace rowlark::app::preview::lint
