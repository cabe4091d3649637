#include "app/preview/lint.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "app/bll/query_ext.h"
#include "app/bll/task/search_ext_table_record.h"
#include "app/bll/timephrase/timephrase.h"
#include "app/model/entity/entity.h"
#include "app/preview/lint_util.h"
#include "service/flow/job/flow.h"
#include "service/flow/template/path.h"
#include "service/flow/template/reference.h"
#include "service/flow/template/variable.h"
#include "service/stores/mongodb/pipeline/operators.h"

namespace rowlark::app::preview::lint {
namespace {

namespace flow = service::flow;
namespace timex = service::util::timex;
namespace mongodb = service::stores::mongodb;
using model::entity::ExcelColNameTypeExtMap;
using service::Context;

// --- checking one task ---

// What a settings string became, as the conversion told it.
struct StringTrace final : flow::ConvertObserver {
  struct Ref {
    std::string match;
    flow::ReferenceSource source;
    std::optional<json::Value> value;
  };
  std::vector<Ref> refs;
  std::optional<std::string> program;
  std::optional<Result<json::Value>> evaluated;

  void Reference(std::string_view match, std::string_view, flow::ReferenceSource source,
                 const flow::PathResult* result) override {
    refs.push_back(Ref{std::string(match), source, result ? std::optional(result->Value()) : std::nullopt});
  }
  void Evaluated(std::string_view p, const Result<json::Value>& outcome, flow::js::Tier) override {
    program = std::string(p);
    evaluated = outcome;
  }
  // Nothing is asked of the platform; such references are checked for their form only.
  bool KeepPlatformReferences() const override { return true; }
};

std::string Shown(const json::Value& v) {
  auto text = json::Marshal(v);
  std::string s = text ? *text : v.dump();
  if (s.size() > 120) s = s.substr(0, 117) + "...";
  return s;
}

std::string KindOf(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string: return "a text";
    case json::Value::value_t::boolean: return "a truth value";
    case json::Value::value_t::number_float:
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: return "a number";
    case json::Value::value_t::array: return "a list";
    case json::Value::value_t::object: return "an object";
    default: return "null";
  }
}

std::string FirstLine(std::string_view s) {
  const size_t nl = s.find('\n');
  return std::string(s.substr(0, nl));
}

// Puts `value` at `path` inside `root` (objects all the way), unless something is there already.
void Assume(json::Value& root, std::string_view path, json::Value value) {
  json::Value* at = &root;
  for (const std::string& name : flow::PathMembers(path)) {
    if (!at->is_object()) *at = json::Value::object();
    at = &(*at)[name];
  }
  if (at->is_null()) *at = std::move(value);
}

// True when `pos` lies inside a quoted ECMAScript string of `s` (a rough scan: quotes and escapes).
bool InsideQuotes(std::string_view s, size_t pos) {
  char open = 0;
  for (size_t i = 0; i < pos && i < s.size(); ++i) {
    const char c = s[i];
    if (open != 0) {
      if (c == '\\') ++i;
      else if (c == open) open = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      open = c;
    }
  }
  return open != 0;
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

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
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

// The nearest known operator (at most two edits away; of equals, the one sharing the longest start).
std::string Suggest(std::string_view op) {
  std::string best;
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

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

constexpr size_t kMaxReasonBytes = 600;

// `path` (members joined by ".", operators written "$" or "@#$") as written in `at`: each member
// the name the author gave it, "$" or "@#$". nullopt when the path leads nowhere in `at`. Member
// names may hold dots: each prefix ending at a dot is looked up (a lookup each, however many
// members an object has).
std::optional<std::string> WrittenPath(const json::Value& at, std::string_view path) {
  if (path.empty()) return std::string();
  for (size_t end = path.find('.');; end = path.find('.', end + 1)) {
    const std::string_view head = path.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    const json::Value* inner = nullptr;
    std::string name(head);
    if (at.is_array()) {
      size_t index = 0;
      auto [stop, ec] = std::from_chars(head.data(), head.data() + head.size(), index);
      if (ec == std::errc() && stop == head.data() + head.size() && index < at.size()) inner = &at[index];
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

// `s` with its references taken out.
std::string WithoutReferences(std::string s, const std::vector<std::string>& refs) {
  for (const auto& m : refs) {
    for (size_t at; (at = s.find(m)) != std::string::npos;) s.replace(at, m.size(), " ");
  }
  return s;
}

// Plain ASCII holding an operator: a calculation rather than words.
bool LooksLikeCalculation(std::string_view s) {
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
  return s.find_first_of("+*/%=<>!&|^~?") != std::string_view::npos;
}

// The task's stages as they run: each time phrase handed on in the resolver's own terms.
class PhraseWatch final : public flow::JobObserver {
 public:
  using Seen = std::function<void(std::string_view where, std::string_view text, const bll::TimePhraseOutcome&)>;
  explicit PhraseWatch(Seen seen) : seen_(std::move(seen)) {}

  void TimePhrase(std::string_view where, std::string_view text, const json::Value* becomes) override {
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
  TaskCheck(const Task& task, const CheckOptions& options) : task_(task), opt_(options) {}

  std::vector<Finding> Run() {
    if (auto settings = Header()) Settings(std::move(*settings));
    return std::move(findings_);
  }

 private:
  void Add(Severity severity, std::string path, std::string reason, bool failsJob = false) {
    // One line: a huge settings string or engine message is cut, on a character boundary.
    if (reason.size() > kMaxReasonBytes) {
      size_t cut = kMaxReasonBytes;
      while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
      reason.resize(cut);
      reason += "…";
    }
    // The author finds the place as written ("@#$or", not "$or").
    if (auto written = WrittenPath(written_, path)) path = std::move(*written);
    findings_.push_back(Finding{task_.file, task_.line, task_.id, task_.name, std::move(path), severity, failsJob,
                                std::move(reason)});
  }
  void JobFails(std::string path, const std::string& message) {
    Add(Severity::kError, std::move(path), "the job fails: " + message, true);
  }

  // The job the engine would hand out for this task, read as the worker reads it.
  std::optional<json::Value> Header() {
    json::Value headers = json::Value::object();
    int configs = 0;
    for (const auto& [key, value] : task_.headers) {
      if (key == kConfigHeader) ++configs;
      if (!headers.contains(key)) headers[key] = value;
    }
    if (configs > 1) Add(Severity::kWarning, "", "the header \"config\" is given more than once; the first is checked");
    if (configs >= 1) {
      const std::string& config = headers[std::string(kConfigHeader)].get_ref<const std::string&>();
      if (config.starts_with('=')) {
        Add(Severity::kWarning, "", "the header \"config\" is an expression: not statically checkable");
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

  // Every string of the settings, with its location as the conversion names it.
  static void Strings(json::Value& v, const std::string& location,
                      std::vector<std::pair<std::string, json::Value*>>& out) {
    if (v.is_string()) {
      out.emplace_back(location, &v);
      return;
    }
    if (!v.is_object() && !v.is_array()) return;
    size_t position = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++position) {
      std::string child = location.empty() ? location : location + ".";
      child += v.is_object() ? it.key() : std::to_string(position);
      Strings(*it, child, out);
    }
  }

  // The references of one string: their form, and the variables assumed for them.
  json::Value Assumptions(const std::string& location, const std::string& s, const std::vector<std::string>& refs) {
    // Spans of the references, to tell a stray "${" from a nested one.
    std::vector<std::pair<size_t, size_t>> spans;
    size_t from = 0;
    for (const auto& m : refs) {
      const size_t at = s.find(m, from);
      if (at == std::string::npos) break;
      spans.emplace_back(at, at + m.size());
      from = at + m.size();
    }
    for (size_t at = s.find("${"); at != std::string::npos; at = s.find("${", at + 1)) {
      const auto span = std::find_if(spans.begin(), spans.end(), [&](auto sp) { return at >= sp.first && at < sp.second; });
      if (span != spans.end() && span->first == at) continue;
      if (span != spans.end()) {
        Add(Severity::kWarning, location, fmt::format("references do not nest: the reference read here is \"{}\"",
                                                      s.substr(span->first, span->second - span->first)));
      } else if (s.compare(at, 3, "${}") == 0) {
        Add(Severity::kWarning, location, "\"${}\" is no reference (its path is empty): it stays as written");
      } else {
        Add(Severity::kWarning, location, "a \"${\" without its \"}\" on the same line is no reference: it stays as written");
      }
    }

    json::Value variables = {{"#project", "lint"}};
    const bool whole = refs.size() == 1 && s == refs.front();
    size_t searched = 0;
    for (const auto& m : refs) {
      std::string path = flow::TrimSymbol(m);
      if (refs.size() > 1) {
        path = m;
        for (std::string_view piece : {"${", "}"}) {
          for (size_t at; (at = path.find(piece)) != std::string::npos;) path.erase(at, piece.size());
        }
      }
      const auto members = flow::PathMembers(path);
      const size_t at = s.find(m, searched);
      searched = at == std::string::npos ? searched : at + m.size();
      if (std::any_of(members.begin(), members.end(), [](const std::string& p) { return p.empty(); })) {
        // No variable has a member without a name: nothing is assumed, and the conversion fails
        // as every job's does.
        if (path.find("#$") == std::string::npos) continue;
        Add(Severity::kWarning, location, fmt::format("the path of {} has an empty member name", m));
      }
      if (path.find("#$") != std::string::npos && !path.starts_with("#$time")) {
        // A "#$" member other than the clock and the system variables names a reference variable
        // (an object holding "id" and "_tableName"): assumed to be there, as the author means.
        const auto parts = flow::PathMembers(path);
        for (size_t i = 0; i < parts.size(); ++i) {
          if (!parts[i].starts_with("#$")) continue;
          if (parts[i] != "#$systemVariable") {
            std::string ref;
            for (size_t k = 0; k <= i; ++k) ref += (k > 0 ? "." : "") + parts[k];
            Assume(variables, ref, json::Value{{"id", "lint"}, {"_tableName", "node"}});
          }
          break;
        }
        if (flow::GetPath(variables, path).Exists()) continue;
      }
      if (path.find("#$") != std::string::npos) {
        // The platform forms are checked as the worker checks them; the clock answers for itself,
        // and a malformed form is left unassumed, to fail the conversion with the job's message.
        StringTrace keeper;
        auto extra = flow::FindExtra(ctx_, *opt_.api, path, variables, &keeper, opt_.clock);
        if (path.starts_with("#$time")) continue;
        if (!extra && extra.error().Message() == "配置格式不正确") continue;
      }
      json::Value value;
      if (whole) {
        value = WholeValue(location);
      } else if (InsideQuotes(s, at == std::string::npos ? 0 : at)) {
        value = "x";
      } else {
        value = 1;
      }
      Assume(variables, path, std::move(value));
    }
    return variables;
  }

  // A value of the usual kind for a whole-string reference at `location`.
  json::Value WholeValue(const std::string& location) {
    const std::string loc = Unescaped(location);
    if (loc == "selectOne") return true;
    if (loc == "query.limit" || loc == "query.skip") return 10;
    const std::string last = loc.substr(loc.rfind('.') + 1);
    if (last == "$in" || last == "$nin" || last == "$all") return json::Value::array({"x"});
    if (loc.find(".createTime") != std::string::npos || loc.find(".modifyTime") != std::string::npos) {
      return timex::TimeText(opt_.clock.Now());
    }
    return "x";
  }

  void ConvertString(const std::string& location, json::Value& slot) {
    const std::string s = slot.get<std::string>();
    const auto refs = flow::FindReferences(s);
    json::Value variables = Assumptions(location, s, refs);
    StringTrace trace;
    flow::Converter convert = [&](const Context& ctx, const json::Value& vars, json::Value v) -> Result<json::Value> {
      return flow::ConvertVariable(ctx, *opt_.api, *opt_.engine, vars, std::move(v), &trace, opt_.clock);
    };
    auto converted = flow::ConvertSettings(ctx_, convert, variables, json::Value(s));
    if (!converted) {
      JobFails(location, converted.error().Message());
      return;
    }
    slot = *converted;
    const json::Value& value = slot;
    if (!refs.empty()) {
      fromReferences_.insert(location);
      referenced_.insert(Unescaped(location));
    }

    std::vector<std::string> assumed;
    for (const auto& r : trace.refs) {
      if (!r.value) continue;
      const char* why = r.source == flow::ReferenceSource::kClock ? "the clock" : "assumed";
      assumed.push_back(fmt::format("{} = {} ({}, {})", r.match, Shown(*r.value), KindOf(*r.value), why));
    }
    const std::string given = assumed.empty() ? "" : "with " + Join(assumed, ", ") + ": ";
    if (!trace.evaluated) {
      if (!refs.empty()) Add(Severity::kNote, location, given + "one whole reference: its value is taken unevaluated");
      return;
    }
    const std::string program = trace.program.value_or(s);
    if (*trace.evaluated) {
      if (value.is_string() && value.get_ref<const std::string&>() == s) return;
      Add(Severity::kNote, location,
          fmt::format("{}the program {} evaluates to {} ({})", given, Shown(json::Value(program)), Shown(value), KindOf(value)));
      if (refs.empty() && !value.is_string()) {
        const auto phrase = bll::resolveTimePhrase(s, opt_.clock.Now(), task_.processId, Quiet());
        if (phrase.kind != bll::TimePhraseOutcome::Kind::kNone && !(phrase.start.empty() && phrase.text.empty())) {
          // In the filter the query compares the number: never the dates meant.
          const bool queried = Unescaped(location).starts_with("query.filter.");
          Add(queried ? Severity::kError : Severity::kWarning, location,
              fmt::format("the time text {} is evaluated as a script and becomes {}{}; write it quoted ('{}') to "
                          "keep it a text", Shown(json::Value(s)), Shown(value),
                          queried ? ", and the query compares that number" : "", s));
        }
      }
      return;
    }
    const std::string message = FirstLine(trace.evaluated->error().Message());
    const bool looksLikeScript = s.find('(') != std::string::npos || s.find("=>") != std::string::npos;
    // Text is written as words, which fail as unknown names; operators that cannot compile in a
    // string of plain ASCII were meant as a calculation.
    const bool calculation = LooksLikeCalculation(WithoutReferences(s, refs));
    if ((looksLikeScript || calculation) && message.find("SyntaxError") != std::string::npos) {
      Add(Severity::kWarning, location,
          fmt::format("{}reads like a script but does not compile ({}): the text {} remains", given, message,
                      Shown(json::Value(program))));
    } else if (!refs.empty() || !looksLikeScript) {
      Add(Severity::kNote, location,
          fmt::format("{}no script ({}): the text {} remains", given, message, Shown(json::Value(program))));
    } else {
      Add(Severity::kWarning, location,
          fmt::format("the script fails ({}): the text {} remains", message, Shown(json::Value(program))));
    }
  }

  void Settings(json::Value raw) {
    written_ = raw;
    std::vector<std::pair<std::string, json::Value*>> strings;
    Strings(raw, "", strings);
    for (auto& [location, slot] : strings) ConvertString(location, *slot);

    // The converted settings through the task's own stages, watched: decoded, then the query
    // rewritten. "columns" reads through the stores; the check gives the columns it has instead.
    bll::TaskState state(job_, nullptr, {}, {});
    state.input.settings = std::move(raw);
    PhraseWatch watch([&](std::string_view where, std::string_view text, const bll::TimePhraseOutcome& out) {
      Phrase(std::string(where), std::string(text), out, !columns_.has_value());
    });
    const flow::JobEnv env{ctx_, &watch, flow::DebugSink::kNowhere, opt_.clock};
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

  void Choice(const model::entity::ExtFlowSettings& settings) {
    if (fromReferences_.contains("selectType")) return;
    const std::string& t = settings.SelectTyp;
    if (!t.empty() && t != bll::kSelectTypeNewest && t != bll::kSelectTypeCustom) {
      Add(Severity::kWarning, "selectType",
          fmt::format("\"{}\" is none of the values the task knows (\"{}\", \"{}\"): all records are returned "
                      "under \"data\"", t, bll::kSelectTypeNewest, bll::kSelectTypeCustom));
    }
    if (settings.SelectOne && t == bll::kSelectTypeCustom) {
      Add(Severity::kWarning, "selectOne", "selectOne is true: only the first record is returned, whatever selectType says");
    }
  }

  // The worksheet's columns, when its definition is at hand.
  std::optional<ExcelColNameTypeExtMap> Worksheet(const model::entity::ExtFlowSettings& settings) {
    const auto& table = settings.Table;
    if (table.Name.empty() && !fromReferences_.contains("table.name")) {
      Add(Severity::kError, "table.name", "no worksheet name: the records request names no worksheet");
    }
    if (fromReferences_.contains("table.id")) {
      Add(Severity::kNote, "table.id", "the worksheet is chosen at run time: it and the query's keys are not checked");
      return std::nullopt;
    }
    if (table.ID.empty()) {
      Add(Severity::kWarning, "table.id", "no worksheet id: the task finds no columns, projects nothing and "
                                          "rewrites no date column");
      return std::nullopt;
    }
    if (!opt_.definitions) return std::nullopt;
    auto definition = opt_.definitions(table.ID);
    if (!definition) {
      Add(Severity::kWarning, "table.id", fmt::format("the definition of \"{}\" could not be read: {}", table.ID,
                                                      definition.error().Message()));
      return std::nullopt;
    }
    if (!*definition) {
      Add(Severity::kError, "table.id", fmt::format("no worksheet \"{}\" in {}: the task would find no columns, "
                                                    "project nothing and rewrite no date column",
                                                    table.ID, opt_.definitionsOrigin));
      return std::nullopt;
    }
    const json::Value& def = **definition;
    if (auto name = def.find("name"); name != def.end() && name->is_string() && !fromReferences_.contains("table.name") &&
                                      !table.Name.empty() && name->get_ref<const std::string&>() != table.Name) {
      Add(Severity::kError, "table.name",
          fmt::format("\"{}\" is not the name of worksheet \"{}\" (\"{}\"): the columns come from one worksheet, "
                      "the records from another", table.Name, table.ID, name->get<std::string>()));
    }
    bll::RelatedReader related = [this](std::string_view id, model::entity::Table& out) -> Status {
      auto d = opt_.definitions(id);
      if (!d) return std::unexpected(d.error());
      if (!*d) return Fail(fmt::format("no worksheet \"{}\"", id));
      return model::entity::Decode(**d, out);
    };
    return bll::ColumnsOfDefinition(def, related);
  }

  // Date columns stood in for every key of the filter, when the worksheet is not known.
  static ExcelColNameTypeExtMap SupposedDateColumns(const json::Value& query) {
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

  // The query as "escapes" left it: its members, operators and keys.
  void Query(const model::entity::ExtFlowSettings& settings, const json::Value& q) {
    const std::optional<ExcelColNameTypeExtMap>& columns = columns_;
    if (q.is_null()) return;
    if (!q.is_object()) {
      Add(Severity::kWarning, "query", "the query is not an object");
      return;
    }
    for (const auto& [key, v] : q.items()) {
      if (!mongodb::IsQueryOptionKey(key)) {
        std::vector<std::string> known(mongodb::QueryOptionKeys().begin(), mongodb::QueryOptionKeys().end());
        Add(Severity::kWarning, "query." + key,
            fmt::format("\"{}\" is no member of a query ({})", key, Join(known, ", ")));
      }
    }
    if (auto filter = q.find("filter"); filter != q.end()) {
      if (filter->is_object()) {
        Filter(*filter, "query.filter", columns ? &*columns : nullptr, settings.Table.ID);
        Unwalked(*filter, "", "", columns ? &*columns : nullptr, 0);
      } else if (!filter->is_null()) {
        Add(Severity::kWarning, "query.filter", "the filter is not an object: it is sent as it is, no time phrase rewritten");
      }
    }
    if (!columns || columns->empty()) return;
    if (auto sort = q.find("sort"); sort != q.end() && sort->is_object()) {
      for (const auto& [key, v] : sort->items()) Field(key, "query.sort." + key, *columns, settings.Table.ID);
    }
    if (q.contains("project")) {
      Add(Severity::kWarning, "query.project", "the task replaces \"project\" by all columns of the worksheet");
    }
  }

  void Phrase(const std::string& where, const std::string& text, const bll::TimePhraseOutcome& out, bool supposed) {
    walked_.insert(where);
    const std::string path = "query.filter." + where;
    if (FromReference(path)) return;  // a value assumed for a reference says nothing
    // The condition's key, and the operator whose value the text is ("" for the value itself).
    std::string_view rest = where;
    while (rest.starts_with("$or.") || rest.starts_with("$and.")) {
      const size_t index = rest.find('.') + 1;
      const size_t after = rest.find('.', index);
      rest = after == std::string_view::npos ? std::string_view() : rest.substr(after + 1);
    }
    std::string key(rest), op;
    if (const size_t dot = rest.rfind('.'); dot != std::string_view::npos && rest.substr(dot + 1).starts_with('$')) {
      key = std::string(rest.substr(0, dot));
      op = std::string(rest.substr(dot + 1));
    }
    // Without the worksheet any key may be a date column; what is wrong only if it is one is a warning.
    const bool onlyIf = supposed && !IsTimeKey(key);
    const std::string cond = onlyIf ? fmt::format(" (if \"{}\" is a date column)", key) : "";
    const Severity wrong = onlyIf ? Severity::kWarning : Severity::kError;
    using Kind = bll::TimePhraseOutcome::Kind;
    if (out.kind == Kind::kRange && !op.empty() && !(out.start.empty() && out.end.empty())) {
      Add(wrong, path, fmt::format("\"{}\" as the value of \"{}\" becomes the range {{\"$gte\": \"{}\", \"$lt\": \"{}\"}} "
                                   "inside \"{}\": the date is compared with an object, not the time meant; write the "
                                   "phrase as the condition itself{}", text, op, out.start, out.end, op, cond));
      return;
    }
    switch (out.kind) {
      case Kind::kRange:
        if (out.start.empty() && out.end.empty()) {
          Add(wrong, path, fmt::format("\"{}\" names no unit the time phrases know (秒 分 时 天 周 月 季度 年): "
                                       "it becomes an empty range and matches nothing{}", text, cond));
        } else if (out.start > out.end) {
          Add(Severity::kWarning, path, fmt::format("\"{}\" ends before it starts ({} to {}): it matches nothing{}",
                                                    text, out.start, out.end, cond));
        } else {
          Add(Severity::kNote, path, fmt::format("\"{}\" resolves at {} to {} .. {}{}", text,
                                                 timex::TimeText(opt_.clock.Now()), out.start, out.end, cond));
        }
        break;
      case Kind::kText:
        if (!text.empty()) Add(Severity::kNote, path, fmt::format("the date text \"{}\" becomes \"{}\"{}", text, out.text, cond));
        break;
      case Kind::kNone:
        if (LooksLikePhrase(text)) {
          Add(wrong, path, fmt::format("\"{}\" is no time phrase the task resolves: it is sent unchanged and "
                                       "matches no time text{}", text, cond));
        } else if (!onlyIf) {
          Add(Severity::kWarning, path, fmt::format("\"{}\" is neither a time phrase nor a date text: it is compared "
                                                    "as it is", text));
        }
        break;
    }
  }

  // True when the value at `path` (or what holds it) was a string holding references.
  bool FromReference(std::string_view path) const {
    for (size_t end = path.size(); end != std::string_view::npos && end > 0; end = path.rfind('.', end - 1)) {
      if (referenced_.contains(path.substr(0, end))) return true;
    }
    return false;
  }

  // Texts of date conditions where the task resolves no time phrase (a top-level "$and", "$nor",
  // "$not", "$in" lists, an "$or" deeper down): a phrase there reaches the platform as written.
  // `field` is the condition's key; `columns` nullptr when the worksheet is not known.
  void Unwalked(const json::Value& v, const std::string& where, const std::string& field,
                const ExcelColNameTypeExtMap* columns, int depth) {
    if (depth > json::kMaxDepth) return;
    const auto at = [&](std::string_view member) { return where.empty() ? std::string(member) : where + "." + std::string(member); };
    if (v.is_string()) {
      if (!field.empty() && !walked_.contains(where)) UnwalkedText(where, field, v.get_ref<const std::string&>(), columns);
    } else if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) Unwalked(v[i], at(std::to_string(i)), field, columns, depth + 1);
    } else if (v.is_object()) {
      for (const auto& [key, inner] : v.items()) {
        if (!key.starts_with('$')) {
          Unwalked(inner, at(key), key, columns, depth + 1);
        } else if (mongodb::IsQueryOperator(key) && !mongodb::IsOpaqueQueryOperator(key) && key != "$elemMatch") {
          // Inside "$elemMatch" the keys name members of an element, no column.
          Unwalked(inner, at(key), field, columns, depth + 1);
        }
      }
    }
  }

  void UnwalkedText(const std::string& where, const std::string& field, const std::string& text,
                    const ExcelColNameTypeExtMap* columns) {
    const std::string path = "query.filter." + where;
    if (FromReference(path)) return;
    const auto col = columns != nullptr ? columns->find(field) : ExcelColNameTypeExtMap::const_iterator();
    const bool known = columns != nullptr && col != columns->end();
    const bool date = known ? !col->second.Format.empty() : IsTimeKey(field);
    if (!date && columns != nullptr) return;
    const auto out = bll::resolveTimePhrase(text, opt_.clock.Now(), task_.processId, Quiet());
    using Kind = bll::TimePhraseOutcome::Kind;
    const bool range = out.kind == Kind::kRange && !(out.start.empty() && out.end.empty());
    Severity severity;
    std::string cond;
    if (date && (range || (out.kind != Kind::kText && LooksLikePhrase(text)))) {
      severity = Severity::kError;
    } else if (!date && columns == nullptr && range) {
      severity = Severity::kWarning;
      cond = fmt::format(" (if \"{}\" is a date column)", field);
    } else {
      return;
    }
    Add(severity, path, fmt::format("\"{}\" stands where the task resolves no time phrase (only at the top of the "
                                    "filter, in the elements of \"$or\" and in an \"$and\" list inside those): it "
                                    "reaches the platform as the text and matches no date{}", text, cond));
  }

  // A filter object: its operators, and (with the worksheet known) its keys.
  void Filter(const json::Value& filter, const std::string& path, const ExcelColNameTypeExtMap* columns,
              const std::string& table) {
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

  void Condition(const json::Value& v, const std::string& path) {
    if (!v.is_object()) return;
    for (const auto& [op, inner] : v.items()) {
      const std::string here = path + "." + op;
      if (!op.starts_with('$')) {
        Suspicious(op, here);
        continue;
      }
      if (!Operator(op, here)) continue;
      if (op == "$not") Condition(inner, here);
      if (op == "$elemMatch" && inner.is_object()) Filter(inner, here, nullptr, "");
    }
  }

  // False when `op` is unknown (reported) or its value is not looked into.
  bool Operator(const std::string& op, const std::string& path) {
    if (!mongodb::IsQueryOperator(op)) {
      Add(Severity::kError, path, fmt::format("\"{}\" is no query operator{}", op, Suggest(op)));
      return false;
    }
    return !mongodb::IsOpaqueQueryOperator(op);
  }

  void Suspicious(const std::string& key, const std::string& path) {
    if (key.find("@#") != std::string::npos || key.starts_with('@') || key.starts_with("#$")) {
      Add(Severity::kWarning, path, fmt::format("\"{}\" looks like a mistyped \"@#$\" operator; it is taken as a field", key));
    }
  }

  void Field(const std::string& key, const std::string& path, const ExcelColNameTypeExtMap& columns,
             const std::string& table) {
    const std::string head = key.substr(0, key.find('.'));
    if (columns.contains(head) || IsTimeKey(head) || head == "id" || head == "_id") return;
    std::vector<std::string> names;
    for (const auto& [k, c] : columns) names.push_back(k);
    Add(Severity::kError, path, fmt::format("\"{}\" is no column of worksheet \"{}\" ({}) nor createTime or modifyTime",
                                            head, table, Join(names, ", ")));
  }

  // The environment of a check: no observer, no debug lines, the run's clock.
  flow::JobEnv Quiet() const { return flow::JobEnv{ctx_, nullptr, flow::DebugSink::kNowhere, opt_.clock}; }

  const Task& task_;
  const CheckOptions& opt_;
  Context ctx_ = Context::Background();
  service::gateway::Job job_;
  std::vector<Finding> findings_;
  std::set<std::string> fromReferences_;  // locations whose strings hold references
  json::Value written_;                   // the settings as written, before any conversion
  std::optional<ExcelColNameTypeExtMap> columns_;  // the worksheet's, when its definition is at hand
  std::set<std::string, std::less<>> referenced_;  // the same locations with "@#$" written "$"
  std::set<std::string> walked_;          // the filter's places the task resolved (its own names)
};

}  // namespace

std::vector<Finding> CheckTask(const Task& task, const CheckOptions& options) {
  return TaskCheck(task, options).Run();
}

Result<DefinitionLookup> DefinitionsFromFolder(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return Fail(fmt::format("{} is no folder", dir));
  auto byId = std::make_shared<std::map<std::string, json::Value, std::less<>>>();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  if (ec) return Fail(fmt::format("cannot list {}: {}", dir, ec.message()));
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto text = ReadSmallFile(file.string(), 16 * 1024 * 1024);
    if (!text) return std::unexpected(text.error());
    auto value = json::Unmarshal(*text);
    if (!value) return Fail(fmt::format("{} is not JSON: {}", file.string(), value.error().Message()));
    if (!value->is_object()) return Fail(fmt::format("{}: a worksheet definition is a JSON object", file.string()));
    std::string id = file.stem().string();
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
