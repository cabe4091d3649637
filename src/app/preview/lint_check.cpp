// The road of one task's check: the job read from the model as the worker reads it, the task's
// stages run on it, watched, and the findings kept.
#include "app/preview/lint_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "app/bll/query_ext.h"
#include "app/preview/lint_util.h"
#include "service/flow/template/path.h"

namespace rowlark::app::preview::lint {

std::string Shown(const json::Value& v) {
  auto text = json::Marshal(v);
  std::string s = text ? *text : v.dump();
  if (s.size() > 120) s = s.substr(0, 117) + "...";
  return s;
}

std::string KindOf(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return "a text";
    case json::Value::value_t::boolean:
      return "a truth value";
    case json::Value::value_t::number_float:
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return "a number";
    case json::Value::value_t::array:
      return "a list";
    case json::Value::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

std::string FirstLine(std::string_view s) {
  const size_t nl = s.find('\n');
  return std::string(s.substr(0, nl));
}

std::string Unescaped(std::string_view s) {
  std::string out;
  for (size_t at; (at = s.find("@#$")) != std::string_view::npos; s.remove_prefix(at + 3)) {
    out.append(s.substr(0, at)).push_back('$');
  }
  return out.append(s);
}

bool IsTimeKey(std::string_view key) { return key == "createTime" || key == "modifyTime"; }

// Texts a person writes meaning a time phrase (a fixed phrase, or a counted or current form),
// as opposed to other texts a date column may be compared with.
bool LooksLikePhrase(std::string_view s) {
  for (std::string_view p : {"前", "后", "当前", "本", "上", "下", "今", "明", "去", "昨"}) {
    if (s.starts_with(p)) return true;
  }
  for (std::string_view u : {"秒", "分", "时", "天", "周", "月", "季度", "年"}) {
    if (s.ends_with(u)) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// `path` (members joined by ".", operators written "$" or "@#$") as written in `at`: each member
// the name the author gave it, "$" or "@#$". nullopt when the path leads nowhere in `at`. Member
// names may hold dots: each prefix ending at a dot is looked up (a lookup each, however many
// members an object has).
std::optional<std::string> WrittenPath(const json::Value& at, std::string_view path) {
  if (path.empty()) return std::string();
  for (size_t end = path.find('.');; end = path.find('.', end + 1)) {
    const std::string_view head = path.substr(0, end);
    const std::string_view rest =
        end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    const json::Value* inner = nullptr;
    std::string name(head);
    if (at.is_array()) {
      size_t index = 0;
      auto [stop, ec] = std::from_chars(head.data(), head.data() + head.size(), index);
      if (ec == std::errc() && stop == head.data() + head.size() && index < at.size())
        inner = &at[index];
    } else if (at.is_object()) {
      auto it = at.find(name);
      if (it == at.end() && name.find('$') != std::string::npos) {
        std::string escaped;
        for (char c : name) escaped += c == '$' ? std::string("@#$") : std::string(1, c);
        it = at.find(escaped);
        if (it != at.end()) name = std::move(escaped);
      }
      if (it != at.end()) inner = &*it;
    }
    if (inner != nullptr) {
      if (end == std::string_view::npos) return name;
      if (auto written = WrittenPath(*inner, rest)) return name + "." + *written;
    }
    if (end == std::string_view::npos || at.is_array()) return std::nullopt;
  }
}

void TaskCheck::Add(Severity severity, std::string path, std::string reason, bool failsJob) {
  // One line: a huge settings string or engine message is cut, on a character boundary.
  if (reason.size() > kMaxReasonBytes) {
    size_t cut = kMaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason.resize(cut);
    reason += "…";
  }
  // The author finds the place as written ("@#$or", not "$or").
  if (auto written = WrittenPath(written_, path)) path = std::move(*written);
  findings_.push_back(Finding{task_.file, task_.line, task_.id, task_.name, std::move(path),
                              severity, failsJob, std::move(reason)});
}

void TaskCheck::JobFails(std::string path, const std::string& message) {
  Add(Severity::kError, std::move(path), "the job fails: " + message, true);
}

std::optional<json::Value> TaskCheck::Header() {
  json::Value headers = json::Value::object();
  int configs = 0;
  for (const auto& [key, value] : task_.headers) {
    if (key == kConfigHeader) ++configs;
    if (!headers.contains(key)) headers[key] = value;
  }
  if (configs > 1)
    Add(Severity::kWarning, "",
        "the header \"config\" is given more than once; the first is checked");
  if (configs >= 1) {
    const std::string& config = headers[std::string(kConfigHeader)].get_ref<const std::string&>();
    if (config.starts_with('=')) {
      Add(Severity::kWarning, "",
          "the header \"config\" is an expression: not statically checkable");
      return std::nullopt;
    }
  }
  job_.type = bll::kJobType;
  job_.bpmnProcessId = task_.processId;
  job_.elementId = task_.id;
  job_.retries = 3;
  job_.customHeaders = json::Marshal(headers).value_or("{}");
  job_.variables = R"({"#project":"lint"})";
  auto input = flow::ReadJob(job_);
  if (!input) {
    JobFails(configs == 0 ? "" : "config", input.error().Message());
    return std::nullopt;
  }
  return std::move(input->settings);
}

void TaskCheck::Settings(json::Value raw) {
  written_ = raw;
  std::vector<std::pair<std::string, json::Value*>> strings;
  Strings(raw, "", strings);
  for (auto& [location, slot] : strings) ConvertString(location, *slot);

  // The converted settings through the task's own stages, watched: decoded, then the query
  // rewritten. "columns" reads through the stores; the check gives the columns it has instead.
  bll::TaskState state(job_, nullptr, {}, {});
  state.input.settings = std::move(raw);
  PhraseWatch watch(
      [&](std::string_view where, std::string_view text, const bll::TimePhraseOutcome& out) {
        Phrase(std::string(where), std::string(text), out, !columns_.has_value());
      });
  const flow::JobEnv env{ctx_, time_, &watch, flow::DebugSink::kNowhere};
  const auto run = [&](std::string_view from, std::string_view until, const char* path) {
    auto done = flow::RunStages<bll::TaskState>(bll::kStages, state, env, from, until);
    if (!done) JobFails(path, done.error().error.Message());
    return done.has_value();
  };
  if (!run(bll::kStageSettings, bll::kStageColumns, "")) return;
  Choice(state.settings);
  columns_ = Worksheet(state.settings);
  if (!run(bll::kStageEscapes, bll::kStageTimePhrases, "query")) return;
  const json::Value escaped = state.query;
  state.columns = columns_ ? *columns_ : SupposedDateColumns(escaped);
  if (!run(bll::kStageTimePhrases, bll::kStageRequest, "query")) return;
  Query(state.settings, escaped);
}

std::vector<Finding> CheckTask(const Task& task, const CheckOptions& options) {
  return TaskCheck(task, options).Run();
}

}  // namespace rowlark::app::preview::lint
