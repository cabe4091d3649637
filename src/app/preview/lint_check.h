// The check of one worksheet task, rule by rule: the task's own stages run on the settings of the
// model, watched, and each stage's findings made by the rules of a file named after it. Internal to
// the lint (lint.h has its interface).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/bll/task/search_ext_table_record.h"
#include "app/bll/timephrase/timephrase.h"
#include "app/model/entity/entity.h"
#include "app/preview/lint.h"
#include "service/flow/job/flow.h"

namespace rowlark::app::preview::lint {

namespace flow = service::flow;
namespace timex = service::util::timex;
using model::entity::ExcelColNameTypeExtMap;
using service::Context;

inline constexpr size_t kMaxReasonBytes = 600;

// The project the checks assume; nothing is read for it.
inline constexpr std::string_view kLintProject = "lint";

std::string Shown(const json::Value& v);

std::string KindOf(const json::Value& v);

std::string FirstLine(std::string_view s);

std::string Unescaped(std::string_view s);

bool IsTimeKey(std::string_view key);

// Texts a person writes meaning a time phrase (a fixed phrase, or a counted or current form),
// as opposed to other texts a date column may be compared with.
bool LooksLikePhrase(std::string_view s);

std::string Join(const std::vector<std::string>& items, std::string_view sep);

// `path` (members joined by ".", operators written "$" or "@#$") as written in `at`: each member
// the name the author gave it, "$" or "@#$". nullopt when the path leads nowhere in `at`. Member
// names may hold dots: each prefix ending at a dot is looked up (a lookup each, however many
// members an object has).
std::optional<std::string> WrittenPath(const json::Value& at, std::string_view path);

// The task's stages as they run: each time phrase handed on in the resolver's own terms.
class PhraseWatch final : public flow::JobObserver {
 public:
  using Seen = std::function<void(std::string_view where, std::string_view text,
                                  const bll::TimePhraseOutcome&)>;
  explicit PhraseWatch(Seen seen) : seen_(std::move(seen)) {}

  void TimePhrase(std::string_view where, std::string_view text,
                  const json::Value* becomes) override {
    using Kind = bll::TimePhraseOutcome::Kind;
    bll::TimePhraseOutcome out;
    if (becomes != nullptr && becomes->is_object()) {
      out.kind = Kind::kRange;
      out.start = becomes->value("$gte", std::string());
      out.end = becomes->value("$lt", std::string());
    } else if (becomes != nullptr && becomes->is_string()) {
      out.kind = Kind::kText;
      out.text = becomes->get<std::string>();
    }
    seen_(where, text, out);
  }

 private:
  Seen seen_;
};

class TaskCheck {
 public:
  TaskCheck(const Task& task, const CheckOptions& options)
      : task_(task), opt_(options), time_(options.clock.Read()) {}
  std::vector<Finding> Run() {
    if (auto settings = Header()) Settings(std::move(*settings));
    return std::move(findings_);
  }

 private:
  // The road: findings, the job read from the model, the stages run (lint_check.cpp).
  void Add(Severity severity, std::string path, std::string reason, bool failsJob = false);
  void JobFails(std::string path, const std::string& message);
  // The job the engine would hand out for this task, read as the worker reads it.
  std::optional<json::Value> Header();
  void Settings(json::Value raw);

  // "templates": each settings string, its references and what it becomes (lint_templates.cpp).
  // Every string of the settings, with its location as the conversion names it.
  static void Strings(json::Value& v, const std::string& location,
                      std::vector<std::pair<std::string, json::Value*>>& out);
  // The references of one string: their form, and the variables assumed for them.
  json::Value Assumptions(const std::string& location, const std::string& s,
                          const std::vector<std::string>& refs);
  // A value of the usual kind for a whole-string reference at `location`.
  json::Value WholeValue(const std::string& location);
  void ConvertString(const std::string& location, json::Value& slot);

  // "settings": the decoded record (lint_settings.cpp).
  void Choice(const model::entity::ExtFlowSettings& settings);

  // "columns": the worksheet and the keys that name its columns (lint_columns.cpp).
  // The worksheet's columns, when its definition is at hand.
  std::optional<ExcelColNameTypeExtMap> Worksheet(const model::entity::ExtFlowSettings& settings);
  // Date columns stood in for every key of the filter, when the worksheet is not known.
  static ExcelColNameTypeExtMap SupposedDateColumns(const json::Value& query);
  void Field(const std::string& key, const std::string& path, const ExcelColNameTypeExtMap& columns,
             const std::string& table);

  // "escapes": the query's members and operators (lint_escapes.cpp).
  // The query as "escapes" left it: its members, operators and keys.
  void Query(const model::entity::ExtFlowSettings& settings, const json::Value& q);
  // A filter object: its operators, and (with the worksheet known) its keys.
  void Filter(const json::Value& filter, const std::string& path,
              const ExcelColNameTypeExtMap* columns, const std::string& table);
  void Condition(const json::Value& v, const std::string& path);
  // False when `op` is unknown (reported) or its value is not looked into.
  bool Operator(const std::string& op, const std::string& path);
  void Suspicious(const std::string& key, const std::string& path);

  // "time_phrases": the phrases the task resolves and those it does not (lint_time_phrases.cpp).
  void Phrase(const std::string& where, const std::string& text, const bll::TimePhraseOutcome& out,
              bool supposed);
  // True when the value at `path` (or what holds it) was a string holding references.
  bool FromReference(std::string_view path) const;
  // Texts of date conditions where the task resolves no time phrase (a top-level "$and", "$nor",
  // "$not", "$in" lists, an "$or" deeper down): a phrase there reaches the platform as written.
  // `field` is the condition's key; `columns` nullptr when the worksheet is not known.
  void Unwalked(const json::Value& v, const std::string& where, const std::string& field,
                const ExcelColNameTypeExtMap* columns, int depth);
  void UnwalkedText(const std::string& where, const std::string& field, const std::string& text,
                    const ExcelColNameTypeExtMap* columns);

  // The environment of a check: no observer, no debug lines, the check's one reading of the clock.
  flow::JobEnv Quiet() const {
    return flow::JobEnv{ctx_, time_, nullptr, flow::DebugSink::kNowhere};
  }

  const Task& task_;
  const CheckOptions& opt_;
  // One reading for the whole task, as a job has.
  const timex::Reading time_;
  Context ctx_ = Context::Background();
  service::gateway::Job job_;
  std::vector<Finding> findings_;
  std::set<std::string> fromReferences_;  // locations whose strings hold references
  json::Value written_;                   // the settings as written, before any conversion
  std::optional<ExcelColNameTypeExtMap>
      columns_;  // the worksheet's, when its definition is at hand
  std::set<std::string, std::less<>> referenced_;  // the same locations with "@#$" written "$"
  std::set<std::string> walked_;  // the filter's places the task resolved (its own names)
};

}  // namespace rowlark::app::preview::lint
