/*
 * Finds the time conditions in a query's filter and overwrites each with what resolveTimePhrase
 * makes of it. Filter handles the top-level members and passes an "$or" list to Disjunction, which
 * reaches nested members through Member, directly or by way of Members. Both routes meet in
 * Condition, which picks out the strings, and in Apply, which resolves one string, reports it and
 * replaces it.
 */
#include <string>

#include "app/bll/timephrase/timephrase.h"

namespace rowlark::app::bll {

using service::flow::DebugLine;
namespace {

using model::entity::ExcelColNameTypeExtMap;

bool IsTimestampKey(std::string_view key) { return key == "createTime" || key == "modifyTime"; }

// A value as the debug lines show it: a string as its text, anything else as JSON.
std::string TextForm(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  auto text = json::Marshal(v);
  // The text only feeds a debug line, so a value that cannot be written as JSON shows as "?" and
  // the walk goes on.
  return text ? *text : "?";
}

// Holds references and a view to the caller's arguments, so an instance must not outlive the
// RewriteTimePhrases call that builds it.
class Walk {
 public:
  Walk(const ExcelColNameTypeExtMap& columns, const timex::Time& time_now,
       std::string_view process_id, const flow::JobEnv& env)
      : columns_(columns), time_now_(time_now), process_id_(process_id), env_(env) {}

  void Filter(json::Value& filter) {
    for (auto it = filter.begin(); it != filter.end(); ++it) {
      const std::string& key = it.key();
      json::Value& val = it.value();
      if (auto col = columns_.find(key); col != columns_.end()) {
        DebugLine(env_, {"excelColNameTypeExtMap[key] in:", key});
        // A column hides the timestamp rule: a column keyed "createTime" with an empty Format is
        // left alone, because the else branch below is then not tried.
        if (!col->second.Format.empty()) Condition(key, val, false);
      } else if (IsTimestampKey(key)) {
        DebugLine(env_, {"createTime[key] in:", key, "val:", TextForm(val)});
        Condition(key, val, true);
      }
      if (key == "$or" && val.is_array()) Disjunction(val);
    }
  }

 private:
  // The observer is told where each value stands inside the filter ("$or.0.$and.1.key.$op").
  void Disjunction(json::Value& list) {
    size_t i = 0;
    for (json::Value& element : list) {
      // The counter moves on before the type test, so skipped elements keep their place: in [5,
      // {...}] the object is reported under "$or.1.".
      const std::string at = "$or." + std::to_string(i++) + ".";
      if (!element.is_object()) continue;
      for (auto it = element.begin(); it != element.end(); ++it) {
        if (it.key() == "$and") {
          if (!it.value().is_array()) continue;
          size_t k = 0;
          for (json::Value& inner : it.value()) {
            const std::string in = at + "$and." + std::to_string(k++) + ".";
            if (inner.is_object()) Members(in, inner);
          }
        } else {
          Member(at, it.key(), it.value());
        }
      }
    }
  }

  void Members(const std::string& at, json::Value& object) {
    for (auto it = object.begin(); it != object.end(); ++it) Member(at, it.key(), it.value());
  }

  // The column gate, else the timestamp gate, without debug lines.
  void Member(const std::string& at, const std::string& key, json::Value& val) {
    if (auto col = columns_.find(key); col != columns_.end()) {
      if (!col->second.Format.empty()) Condition(at + key, val, false);
    } else if (IsTimestampKey(key)) {
      Condition(at + key, val, false);
    }
  }

  // Text form: the value itself; operator form: each string member of the object.
  void Condition(const std::string& where, json::Value& val, bool debug_text) {
    if (val.is_object()) {
      // Assigning to a member's value adds or removes no keys, so the iterator stays valid while
      // Apply rewrites. In {"$gte": "今天", "$ne": 5} only the "$gte" text is resolved.
      for (auto it = val.begin(); it != val.end(); ++it) {
        if (it.value().is_string()) Apply(where + "." + it.key(), it.value());
      }
    } else if (val.is_string()) {
      if (debug_text) DebugLine(env_, {"val.(string):", val.get_ref<const std::string&>()});
      Apply(where, val);
    }
  }

  void Apply(std::string_view where, json::Value& slot) {
    TimePhraseOutcome out =
        resolveTimePhrase(slot.get_ref<const std::string&>(), time_now_, process_id_, env_);
    // Must come before the switch, which overwrites the original text in `slot` and moves the
    // strings out of `out`.
    if (env_.observer != nullptr) Tell(where, slot.get_ref<const std::string&>(), out);
    switch (out.kind) {
      case TimePhraseOutcome::Kind::kRange:
        slot = json::Value{{"$gte", std::move(out.start)}, {"$lt", std::move(out.end)}};
        break;
      case TimePhraseOutcome::Kind::kText:
        slot = std::move(out.text);
        break;
      case TimePhraseOutcome::Kind::kNone:
        break;
    }
  }

  // The observer sees the value the slot is about to take.
  void Tell(std::string_view where, std::string_view text, const TimePhraseOutcome& out) {
    switch (out.kind) {
      case TimePhraseOutcome::Kind::kRange: {
        // Copies the bounds, since Apply still has to move them into the slot afterwards.
        const json::Value range{{"$gte", out.start}, {"$lt", out.end}};
        env_.observer->TimePhrase(where, text, &range);
        break;
      }
      case TimePhraseOutcome::Kind::kText: {
        const json::Value becomes = out.text;
        env_.observer->TimePhrase(where, text, &becomes);
        break;
      }
      case TimePhraseOutcome::Kind::kNone:
        // A null pointer tells the observer that the value stays as it is.
        env_.observer->TimePhrase(where, text, nullptr);
        break;
    }
  }

  const ExcelColNameTypeExtMap& columns_;
  const timex::Time& time_now_;
  std::string_view process_id_;
  const flow::JobEnv& env_;
};

}  // namespace

void RewriteTimePhrases(json::Value& query, const ExcelColNameTypeExtMap& columns,
                        const timex::Time& timeNow, std::string_view processId,
                        const flow::JobEnv& env) {
  if (!query.is_object()) return;
  auto filter = query.find("filter");
  // A query without an object under "filter" is left untouched, with nothing logged or reported
  // here.
  if (filter == query.end() || !filter->is_object()) return;
  Walk(columns, timeNow, processId, env).Filter(*filter);
}

}  // namespace rowlark::app::bll
