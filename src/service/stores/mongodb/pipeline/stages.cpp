#include "service/stores/mongodb/pipeline/stages.h"

#include <string>
#include <utility>
#include <vector>

#include "service/stores/mongodb/pipeline/keys.h"
#include "service/util/formatx/formatx.h"

namespace rowlark::service::stores::mongodb {
namespace {

constexpr const char* kLookups = "$lookups";
constexpr const char* kLookup = "$lookup";
constexpr const char* kProject = "$project";
constexpr const char* kGroup = "$group";

json::Value Stage(const char* op, json::Value body) {
  json::Value stage = json::Value::object();
  stage[op] = std::move(body);
  return stage;
}

// A truth value that may be absent (false); any other kind of value is the caller's error.
Result<bool> StrictFlag(const json::Value& options, const char* key, std::string_view message) {
  auto it = options.find(key);
  if (it == options.end()) return false;
  if (!it->is_boolean()) return Fail(std::string(message), errors::Code::kInvalidArgument);
  return it->get<bool>();
}

// A truth value where anything but true counts as false.
bool LooseFlag(const json::Value& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

Status LookupsFormatError() {
  return Fail(std::string(kErrLookupsFormat), errors::Code::kInvalidArgument);
}

// The "$lookups" entries of the filter (nullptr when there are none): a list of objects.
Result<const json::Value*> LookupEntries(const json::Value* filter) {
  if (filter == nullptr) return nullptr;
  auto it = filter->find(kLookups);
  if (it == filter->end()) return nullptr;
  if (!it->is_array()) return std::unexpected(LookupsFormatError().error());
  for (const auto& entry : *it) {
    if (!entry.is_object()) return std::unexpected(LookupsFormatError().error());
  }
  return &*it;
}

bool HoldsGroup(const json::Value& entry) { return entry.contains(kGroup); }

// The projection an entry holding "$project" supplies.
Result<const json::Value*> ProjectionOf(const json::Value& entry) {
  const json::Value& project = entry.at(kProject);
  if (!project.is_object()) {
    return Fail(std::string(kErrLookupProjectFormat), errors::Code::kInvalidArgument);
  }
  return &project;
}

// Turns "groupFields"/"groupBy" into a "group" body and places it in the filter's "$lookups"
// list, right after the entry that holds the final projection.
Status PrepareGrouping(json::Value& options, json::Value& filter) {
  json::Value projection = json::Value::object();
  json::Value body = json::Value::object();
  bool had_group_fields = false;
  if (auto it = options.find("groupFields"); it != options.end() && it->is_object()) {
    for (const auto& [key, ignored] : it->items()) projection[key] = 1;
    body = std::move(*it);
    options.erase(it);
    had_group_fields = true;
  }
  auto group_by = options.find("groupBy");
  const bool by_object = group_by != options.end() && group_by->is_object();
  if (by_object || had_group_fields) {
    body["_id"] = by_object ? std::move(*group_by) : json::Value();
    options["group"] = std::move(body);
    options.erase("groupBy");
  }

  auto group = options.find("group");
  if (group == options.end() || !group->is_object()) return {};
  group->erase("id");

  auto lookups = filter.find(kLookups);
  if (lookups == filter.end() || !lookups->is_array()) {
    filter[kLookups] = json::Value::array(
        {Stage(kProject, std::move(projection)), Stage(kGroup, std::move(*group))});
  } else {
    for (const auto& entry : *lookups) {
      if (!entry.is_object()) return LookupsFormatError();
    }
    json::Value& entries = *lookups;
    if (!entries.empty() && entries[0].contains(kProject)) {
      json::Value& project = entries[0][kProject];
      if (!project.is_object()) {
        return Fail(std::string(kErrLookupProjectFormat), errors::Code::kInvalidArgument);
      }
      for (const auto& [key, ignored] : projection.items()) project[key] = 1;
      entries.insert(entries.begin() + 1, Stage(kGroup, std::move(*group)));
    } else {
      // No entry carries the projection: give the grouping its own, ahead of the lookups, as in
      // the case without "$lookups".
      entries.insert(entries.begin(), Stage(kGroup, std::move(*group)));
      entries.insert(entries.begin(), Stage(kProject, std::move(projection)));
    }
  }
  options.erase("group");
  return {};
}

// The "$match" stage of one filter key, or nothing when the key gives no stage.
std::optional<json::Value> MatchStage(const std::string& key, const json::Value& value,
                                      bool model_id_to_model) {
  std::string field;
  if (key == "id") {
    field = "_id";
  } else if (model_id_to_model && key == "modelId") {
    field = "model";
  } else if (key == "requestId" || key == "value.bpmnProcessId") {
    field = key;
  } else {
    field = RenameIDKey(key);
  }
  CleanedCondition cleaned = CleanCondition(value);
  json::Value condition = json::Value::object();
  if (cleaned.matches_nothing) {
    condition[field] = std::string(kDropBadValueEmptyArray);
  } else {
    if ((key == "$and" || key == "$or" || key == "$nor") && cleaned.value.is_array() &&
        cleaned.value.empty()) {
      return std::nullopt;
    }
    condition[field] = std::move(cleaned.value);
  }
  return Stage("$match", std::move(condition));
}

// The lookups of the "$lookups" entries, in order; an entry holding "$project" supplies the
// projection. With `stop_at_group` the walk ends at the first entry holding "$group", otherwise
// such entries are passed over. Returns whether a "$group" entry was met.
Result<bool> AppendEntryLookups(const json::Value& entries, bool stop_at_group,
                                json::Value& projection, json::Value& stages) {
  bool met_group = false;
  for (const auto& entry : entries) {
    if (HoldsGroup(entry)) {
      met_group = true;
      if (stop_at_group) break;
      continue;
    }
    if (entry.contains(kProject)) {
      auto supplied = ProjectionOf(entry);
      if (!supplied) return std::unexpected(supplied.error());
      projection = **supplied;
    } else {
      stages.push_back(Stage(kLookup, entry));
    }
  }
  return met_group;
}

// "withoutBody": when true the plan counts the stages built so far and returns no documents.
Result<bool> CountOnly(const json::Value& options, FindPlan& plan) {
  auto without_body = StrictFlag(options, "withoutBody", kErrWithoutBodyFormat);
  if (!without_body) return std::unexpected(without_body.error());
  if (*without_body) {
    plan.count_stages = plan.stages;
    plan.with_body = false;
  }
  return *without_body;
}

// "withCount": when true the plan also counts the stages built so far.
Status CountWith(const json::Value& options, FindPlan& plan) {
  auto with_count = StrictFlag(options, "withCount", kErrWithCountFormat);
  if (!with_count) return std::unexpected(with_count.error());
  if (*with_count) plan.count_stages = plan.stages;
  return {};
}

// One stage per filter key: "$lookup" as it is, "$lookups" skipped, conditions as "$match".
// Keys holding an empty object are dropped from the filter.
void AppendFilterStages(json::Value& filter, bool model_id_to_model, json::Value& stages) {
  std::vector<std::string> empty_keys;
  for (const auto& [key, value] : filter.items()) {
    if (key == kLookups) continue;
    if (key == kLookup) {
      stages.push_back(Stage(kLookup, value));
      continue;
    }
    if (value.is_object() && value.empty()) {
      empty_keys.push_back(key);
      continue;
    }
    if (auto stage = MatchStage(key, value, model_id_to_model)) stages.push_back(std::move(*stage));
  }
  for (const auto& key : empty_keys) filter.erase(key);
}

// From each "$group" entry on: the grouping, and the lookups that follow it.
void AppendGroupingStages(const json::Value& entries, json::Value& stages) {
  bool passed = false;
  for (const auto& entry : entries) {
    if (HoldsGroup(entry)) {
      stages.push_back(Stage(kGroup, entry.at(kGroup)));
      passed = true;
    } else if (passed) {
      stages.push_back(Stage(kLookup, entry));
    }
  }
}

void AppendSortSkipLimit(const json::Value& options, json::Value& stages) {
  auto sort = options.find("sort");
  if (sort == options.end()) {
    stages.push_back(Stage("$sort", json::Value{{"_id", 1}}));
  } else if (sort->is_object() && !sort->empty()) {
    json::Value body = *sort;
    if (auto id = body.find("id"); id != body.end()) {
      json::Value order = std::move(*id);
      body.erase(id);
      body["_id"] = std::move(order);
    }
    stages.push_back(Stage("$sort", std::move(body)));
  }
  if (auto skip = options.find("skip"); skip != options.end()) {
    stages.push_back(Stage("$skip", *skip));
  }
  if (auto limit = options.find("limit"); limit != options.end()) {
    stages.push_back(Stage("$limit", *limit));
  }
}

void AppendProjection(const json::Value& options, const json::Value& projection,
                      json::Value& stages) {
  auto project = options.find("project");
  if (project != options.end()) {
    json::Value body = *project;
    if (body.is_object()) {
      for (const auto& [key, value] : projection.items()) body[key] = value;
    }
    stages.push_back(Stage(kProject, std::move(body)));
  } else if (!projection.empty()) {
    stages.push_back(Stage(kProject, projection));
  }
}

// The options object and its filter (nullptr when absent), grouping prepared.
Result<json::Value*> PrepareOptions(json::Value& options) {
  if (options.is_null()) options = json::Value::object();
  if (!options.is_object()) {
    return Fail("query options are not an object", errors::Code::kInvalidArgument);
  }
  auto it = options.find("filter");
  if (it == options.end()) return nullptr;
  if (!it->is_object()) return Fail(std::string(kErrFilterFormat), errors::Code::kInvalidArgument);
  json::Value* filter = &*it;
  if (auto prepared = PrepareGrouping(options, *filter); !prepared) {
    return std::unexpected(prepared.error());
  }
  return filter;
}

}  // namespace

Result<FindPlan> BuildFindFilterOld(json::Value& options) {
  auto filter = PrepareOptions(options);
  if (!filter) return std::unexpected(filter.error());
  auto entries = LookupEntries(*filter);
  if (!entries) return std::unexpected(entries.error());

  FindPlan plan;
  json::Value& stages = plan.stages;
  json::Value projection = json::Value::object();
  bool grouped = false;
  if (*entries != nullptr) {
    auto met = AppendEntryLookups(**entries, true, projection, stages);
    if (!met) return std::unexpected(met.error());
    grouped = *met;
  }
  if (*filter != nullptr) AppendFilterStages(**filter, grouped, stages);
  if (grouped) AppendGroupingStages(**entries, stages);

  auto count_only = CountOnly(options, plan);
  if (!count_only) return std::unexpected(count_only.error());
  if (*count_only) return plan;
  if (auto counted = CountWith(options, plan); !counted) return std::unexpected(counted.error());

  AppendSortSkipLimit(options, stages);
  AppendProjection(options, projection, stages);
  return plan;
}

Result<FindPlan> BuildFindFilterLimitOld(json::Value& options) {
  auto filter = PrepareOptions(options);
  if (!filter) return std::unexpected(filter.error());

  FindPlan plan;
  json::Value& stages = plan.stages;
  json::Value matches = json::Value::array();
  if (*filter != nullptr) AppendFilterStages(**filter, false, matches);
  json::Value foreign = json::Value::array();
  if (LooseFlag(options, "hasForeignKey")) {
    auto list = options.find("queryLookupList");
    if (list != options.end() && list->is_array()) {
      for (const auto& body : *list) foreign.push_back(Stage(kLookup, body));
    }
  }
  const bool sort_first = LooseFlag(options, "sortFirst");
  for (auto& stage : sort_first ? matches : foreign) stages.push_back(std::move(stage));
  for (auto& stage : sort_first ? foreign : matches) stages.push_back(std::move(stage));

  auto count_only = CountOnly(options, plan);
  if (!count_only) return std::unexpected(count_only.error());
  if (*count_only) return plan;

  auto entries = LookupEntries(*filter);
  if (!entries) return std::unexpected(entries.error());
  const json::Value empty = json::Value::array();
  const json::Value& lookups = *entries != nullptr ? **entries : empty;
  AppendGroupingStages(lookups, stages);

  if (auto counted = CountWith(options, plan); !counted) return std::unexpected(counted.error());

  AppendSortSkipLimit(options, stages);

  // Lookups come after "$limit" so that they join only the page returned.
  json::Value projection = json::Value::object();
  if (auto met = AppendEntryLookups(lookups, false, projection, stages); !met) {
    return std::unexpected(met.error());
  }
  AppendProjection(options, projection, stages);
  return plan;
}

json::Value CountStages(const json::Value& stages) {
  json::Value counted = stages.is_array() ? formatx::DeepCopy(stages) : json::Value::array();
  counted.push_back(json::Value{{"$count", "count"}});
  return counted;
}

}  // namespace rowlark::service::stores::mongodb
