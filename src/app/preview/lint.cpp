#include "app/preview/lint.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <fmt/format.h>

#include <algorithm>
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

// The project the checks assume; nothing is read for it.
constexpr std::string_view kLintProject = "lint";

// --- reading models ---

struct DocFree {
  void operator()(xmlDoc* d) const noexcept { xmlFreeDoc(d); }
};
struct ParserFree {
  void operator()(xmlParserCtxt* c) const noexcept { xmlFreeParserCtxt(c); }
};

std::string_view Text(const xmlChar* s) { return s == nullptr ? std::string_view() : reinterpret_cast<const char*>(s); }

bool Is(const xmlNode* n, std::string_view ns, std::string_view local) {
  return n->type == XML_ELEMENT_NODE && n->ns != nullptr && Text(n->ns->href) == ns && Text(n->name) == local;
}

std::optional<std::string> Attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return std::nullopt;
  std::string s(Text(v));
  xmlFree(v);
  return s;
}

const xmlNode* Child(const xmlNode* n, std::string_view ns, std::string_view local) {
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (Is(c, ns, local)) return c;
  }
  return nullptr;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// One element with a task definition: a task to check, a note about it, or nothing.
void Inspect(const xmlNode* n, const std::string& processId, Model& model) {
  const xmlNode* ext = Child(n, kModelNamespace, "extensionElements");
  if (ext == nullptr) return;
  const xmlNode* def = Child(ext, kEngineNamespace, "taskDefinition");
  if (def == nullptr) return;
  Task task;
  task.file = model.file;
  task.line = xmlGetLineNo(n);
  task.element = std::string(Text(n->name));
  task.id = Attr(n, "id").value_or("");
  task.name = Attr(n, "name").value_or("");
  task.processId = processId;
  task.type = Attr(def, "type").value_or("");
  const auto note = [&](Severity severity, std::string reason) {
    model.findings.push_back(Finding{model.file, task.line, task.id, task.name, "", severity, false, std::move(reason)});
  };
  if (task.type != bll::kJobType) {
    if (task.type.starts_with('=')) {
      note(Severity::kWarning, fmt::format("the job type is the expression \"{}\": whether the worksheet task takes "
                                           "its jobs is decided at run time; not checked", task.type));
    } else if (Lower(Trimmed(task.type)) == Lower(bll::kJobType)) {
      note(Severity::kError, fmt::format("the job type \"{}\" is not \"{}\": no worker takes these jobs",
                                         task.type, bll::kJobType));
    }
    return;
  }
  if (const xmlNode* headers = Child(ext, kEngineNamespace, "taskHeaders")) {
    for (const xmlNode* h = headers->children; h != nullptr; h = h->next) {
      if (!Is(h, kEngineNamespace, "header")) continue;
      task.headers.emplace_back(Attr(h, "key").value_or(""), Attr(h, "value").value_or(""));
    }
  }
  model.tasks.push_back(std::move(task));
}

// Every element of the model namespace, at any depth (subprocesses, event subprocesses, every
// process of a collaboration); the process id is the innermost enclosing process's.
void Walk(const xmlNode* parent, const std::string& processId, Model& model) {
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || n->ns == nullptr || Text(n->ns->href) != kModelNamespace) continue;
    if (Text(n->name) == "extensionElements") continue;
    const std::string pid = Text(n->name) == "process" ? Attr(n, "id").value_or("") : processId;
    Inspect(n, pid, model);
    Walk(n, pid, model);
  }
}

Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Fail(fmt::format("{} is a folder", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  std::string text;
  text.resize(limit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Fail(fmt::format("cannot read {}", path));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > limit) return Fail(fmt::format("{} is larger than {} bytes", path, limit));
  return text;
}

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
  void Evaluated(std::string_view p, const Result<json::Value>& outcome, std::string_view) override {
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

// The query's stages as the task runs them: the time phrases handed on in the resolver's own
// terms, and the query as the escapes left it.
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
  void StageEnded(std::string_view stage, const Status& outcome) override {
    if (stage == bll::kStageEscapes && outcome && afterEscapes) escaped = afterEscapes();
  }

  // The query as "escapes" left it, before the time phrases.
  std::function<json::Value()> afterEscapes;
  json::Value escaped;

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
  void Add(Severity severity, std::string path, std::string reason, bool failsJob = false) {
    // One line: a huge settings string or engine message is cut, on a character boundary.
    if (reason.size() > kMaxReasonBytes) {
      size_t cut = kMaxReasonBytes;
      while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
      reason.resize(cut);
      reason += "…";
    }
    // Control characters (a settings string may hold them) would break the line and the XML.
    for (char& c : reason) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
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
      if (std::any_of(members.begin(), members.end(), [](const std::string& p) { return p.empty(); })) {
        Add(Severity::kWarning, location, fmt::format("the path of {} has an empty member name", m));
      }
      const size_t at = s.find(m, searched);
      searched = at == std::string::npos ? searched : at + m.size();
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
        auto extra = flow::FindExtra(ctx_, *opt_.api, path, variables, kLintProject, time_, &keeper);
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
      return timex::TimeText(time_.now);
    }
    return "x";
  }

  void ConvertString(const std::string& location, json::Value& slot) {
    const std::string s = slot.get<std::string>();
    const auto refs = flow::FindReferences(s);
    json::Value variables = Assumptions(location, s, refs);
    StringTrace trace;
    flow::Converter convert = [&](const Context& ctx, const json::Value& vars, json::Value v) -> Result<json::Value> {
      return flow::ConvertVariable(ctx_, *opt_.api, *opt_.engine, vars, kLintProject, std::move(v), time_,
                                   &trace);
    };
    auto converted = flow::ConvertSettings(ctx_, convert, variables, json::Value(s));
    if (!converted) {
      JobFails(location, converted.error().Message());
      return;
    }
    slot = *converted;
    const json::Value& value = slot;
    if (!refs.empty()) fromReferences_.insert(location);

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
        const auto phrase = bll::resolveTimePhrase(s, time_.now, task_.processId, Quiet());
        if (phrase.kind != bll::TimePhraseOutcome::Kind::kNone && !(phrase.start.empty() && phrase.text.empty())) {
          Add(Severity::kWarning, location,
              fmt::format("the time text {} is evaluated as a script and becomes {}; write it quoted ('{}') to keep "
                          "it a text", Shown(json::Value(s)), Shown(value), s));
        }
      }
      return;
    }
    const std::string message = FirstLine(trace.evaluated->error().Message());
    const bool looksLikeScript = s.find('(') != std::string::npos || s.find("=>") != std::string::npos;
    if (looksLikeScript && message.find("SyntaxError") != std::string::npos) {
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
    std::vector<std::pair<std::string, json::Value*>> strings;
    Strings(raw, "", strings);
    for (auto& [location, slot] : strings) ConvertString(location, *slot);

    std::optional<model::entity::ExtFlowSettings> settings;
    auto decode = [&]() -> Status {
      auto decoded = bll::DecodeSettings(raw);
      if (!decoded) return std::unexpected(decoded.error());
      settings = std::move(*decoded);
      return {};
    };
    if (auto st = flow::TaskStep(decode); !st) {
      JobFails("", st.error().Message());
      return;
    }
    Choice(*settings);
    auto columns = Worksheet(*settings);
    Query(*settings, columns);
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

  void Query(const model::entity::ExtFlowSettings& settings, const std::optional<ExcelColNameTypeExtMap>& columns) {
    auto escaped = bll::NormaliseEscapes(settings.Query);
    const bool supposed = !columns.has_value();
    const ExcelColNameTypeExtMap used = columns ? *columns : SupposedDateColumns(escaped ? *escaped : json::Value());
    PhraseWatch watch([&](std::string_view where, std::string_view text, const bll::TimePhraseOutcome& out) {
      Phrase(std::string(where), std::string(text), out, supposed);
    });
    const flow::JobEnv env{ctx_, time_, &watch, flow::DebugSink::kNowhere};
    // The query through the job's own stages from "escapes" up to the request.
    bll::TaskState state(job_, nullptr, {}, {});
    state.settings = settings;
    state.columns = used;
    watch.afterEscapes = [&] { return state.query; };
    if (auto done = flow::RunStages<bll::TaskState>(bll::kStages, state, env, bll::kStageEscapes, bll::kStageRequest);
        !done) {
      JobFails("query", done.error().error.Message());
      return;
    }
    const json::Value& q = watch.escaped;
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
    const std::string key = where.substr(0, where.find('.'));
    const std::string path = "query.filter." + where;
    for (const auto& loc : fromReferences_) {
      if (Unescaped(loc).ends_with("." + where)) return;  // a value assumed for a reference says nothing
    }
    // Without the worksheet any key may be a date column; what is wrong only if it is one is a warning.
    const bool onlyIf = supposed && !IsTimeKey(key);
    const std::string cond = onlyIf ? fmt::format(" (if \"{}\" is a date column)", key) : "";
    const Severity wrong = onlyIf ? Severity::kWarning : Severity::kError;
    using Kind = bll::TimePhraseOutcome::Kind;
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
                                                 timex::TimeText(time_.now), out.start, out.end, cond));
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

  // The environment of a check: no observer, no debug lines, the check's one reading of the clock.
  flow::JobEnv Quiet() const { return flow::JobEnv{ctx_, time_, nullptr, flow::DebugSink::kNowhere}; }

  const Task& task_;
  const CheckOptions& opt_;
  // One reading for the whole task, as a job has.
  const timex::Reading time_;
  Context ctx_ = Context::Background();
  service::gateway::Job job_;
  std::vector<Finding> findings_;
  std::set<std::string> fromReferences_;  // locations whose strings hold references
};

// --- output ---

std::string TaskLabel(const std::string& id, const std::string& name) {
  if (name.empty()) return id.empty() ? "(no id)" : id;
  return fmt::format("{} \"{}\"", id.empty() ? "(no id)" : id, name);
}

json::Ordered FindingJSON(const Finding& f) {
  return json::Ordered{{"line", f.line},          {"task", f.taskId},  {"name", f.taskName},
                       {"path", f.path},          {"severity", std::string(SeverityName(f.severity))},
                       {"failsJob", f.failsJob},  {"reason", f.reason}};
}

class XmlOut {
 public:
  XmlOut() : buf_(xmlBufferCreate()), w_(xmlNewTextWriterMemory(buf_, 0)) {
    xmlTextWriterSetIndent(w_, 1);
    xmlTextWriterSetIndentString(w_, reinterpret_cast<const xmlChar*>("  "));
    xmlTextWriterStartDocument(w_, nullptr, "UTF-8", nullptr);
  }
  ~XmlOut() {
    if (w_ != nullptr) xmlFreeTextWriter(w_);
    xmlBufferFree(buf_);
  }
  void Open(const char* name) { xmlTextWriterStartElement(w_, X(name)); }
  void Attr(const char* name, const std::string& value) {
    xmlTextWriterWriteAttribute(w_, X(name), X(value.c_str()));
  }
  void Text(const std::string& text) { xmlTextWriterWriteString(w_, X(text.c_str())); }
  void Close() { xmlTextWriterEndElement(w_); }
  std::string Done() {
    xmlTextWriterEndDocument(w_);
    xmlFreeTextWriter(w_);
    w_ = nullptr;
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buf_)), xmlBufferLength(buf_));
  }

 private:
  static const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
  xmlBufferPtr buf_;
  xmlTextWriterPtr w_;
};

std::string Line(const Finding& f) {
  std::string where = TaskLabel(f.taskId, f.taskName);
  if (!f.path.empty()) where += " " + f.path;
  return fmt::format("{}:{}: {}: {}: {}", f.file, f.line, SeverityName(f.severity), where, f.reason);
}

}  // namespace

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kError: return "error";
    case Severity::kWarning: return "warning";
    case Severity::kNote: return "note";
  }
  return "";
}

Result<Model> ReadModel(const std::string& path) {
  auto text = ReadSmallFile(path, kMaxModelBytes);
  if (!text) return std::unexpected(text.error());
  std::unique_ptr<xmlParserCtxt, ParserFree> parser(xmlNewParserCtxt());
  if (!parser) return Fail("cannot start the XML parser");
  // No network, no external entities or DTDs, entities left unexpanded, no messages on stderr.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(parser.get(), text->data(), static_cast<int>(text->size()),
                                                         path.c_str(), nullptr,
                                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    const xmlError* e = xmlCtxtGetLastError(parser.get());
    const std::string why = e != nullptr && e->message != nullptr ? Trimmed(e->message) : "not well-formed";
    return Fail(fmt::format("{} is not XML: {} (line {})", path, why, e != nullptr ? e->line : 0));
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !Is(root, kModelNamespace, "definitions")) {
    return Fail(fmt::format("{} is no BPMN 2.0 model: its root is not \"definitions\" of {}", path, kModelNamespace));
  }
  Model model;
  model.file = path;
  Walk(root, "", model);
  return model;
}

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

Totals Count(const std::vector<FileReport>& files) {
  Totals t;
  for (const auto& f : files) {
    if (f.unreadable) ++t.unreadable;
    for (const auto& finding : f.findings) {
      if (finding.severity == Severity::kError) ++t.errors;
      if (finding.severity == Severity::kWarning) ++t.warnings;
    }
  }
  return t;
}

int ExitStatus(const std::vector<FileReport>& files) {
  const Totals t = Count(files);
  if (t.unreadable > 0) return 2;
  return t.errors > 0 ? 1 : 0;
}

std::string RenderText(const std::vector<FileReport>& files, bool notes) {
  std::string out;
  size_t tasks = 0;
  for (const auto& f : files) {
    if (f.unreadable) {
      out += fmt::format("{}: unreadable: {}\n", f.file, *f.unreadable);
      continue;
    }
    tasks += f.tasks.size();
    if (f.tasks.empty()) out += fmt::format("{}: no {} task\n", f.file, bll::kJobType);
    for (const auto& finding : f.findings) {
      if (finding.severity == Severity::kNote && !notes) continue;
      out += Line(finding) + "\n";
    }
  }
  const Totals t = Count(files);
  out += fmt::format("{} error{}, {} warning{} in {} task{} of {} file{}\n", t.errors, t.errors == 1 ? "" : "s",
                     t.warnings, t.warnings == 1 ? "" : "s", tasks, tasks == 1 ? "" : "s", files.size(),
                     files.size() == 1 ? "" : "s");
  return out;
}

std::string RenderJSON(const std::vector<FileReport>& files) {
  json::Ordered doc = json::Ordered::object();
  json::Ordered list = json::Ordered::array();
  for (const auto& f : files) {
    json::Ordered file = json::Ordered::object();
    file["file"] = f.file;
    if (f.unreadable) file["unreadable"] = *f.unreadable;
    json::Ordered tasks = json::Ordered::array();
    for (const auto& t : f.tasks) {
      tasks.push_back(json::Ordered{{"line", t.line}, {"id", t.id}, {"name", t.name}, {"element", t.element},
                                    {"process", t.processId}});
    }
    file["tasks"] = std::move(tasks);
    json::Ordered findings = json::Ordered::array();
    for (const auto& finding : f.findings) findings.push_back(FindingJSON(finding));
    file["findings"] = std::move(findings);
    list.push_back(std::move(file));
  }
  const Totals t = Count(files);
  doc["files"] = std::move(list);
  doc["errors"] = t.errors;
  doc["warnings"] = t.warnings;
  auto text = json::MarshalIndent(doc, "", "  ");
  return (text ? *text : doc.dump(2)) + "\n";
}

std::string RenderJUnit(const std::vector<FileReport>& files) {
  XmlOut x;
  x.Open("testsuites");
  x.Attr("name", "rowlark-preview lint");
  for (const auto& f : files) {
    // A case per task, and one for the file itself (unreadable, or findings about other elements).
    struct Case {
      std::string name;
      long line = 0;
      std::vector<const Finding*> findings;
    };
    std::vector<Case> cases;
    Case fileCase{"(file)", 0, {}};
    std::map<std::pair<long, std::string>, size_t> index;
    for (const auto& t : f.tasks) {
      index[{t.line, t.id}] = cases.size();
      cases.push_back(Case{TaskLabel(t.id, t.name), t.line, {}});
    }
    for (const auto& finding : f.findings) {
      auto it = index.find({finding.line, finding.taskId});
      (it == index.end() ? fileCase : cases[it->second]).findings.push_back(&finding);
    }
    if (f.unreadable || !fileCase.findings.empty() || cases.empty()) cases.insert(cases.begin(), fileCase);
    int failures = 0, errors = f.unreadable ? 1 : 0;
    for (const auto& c : cases) {
      failures += std::any_of(c.findings.begin(), c.findings.end(),
                              [](const Finding* p) { return p->severity == Severity::kError; });
    }
    x.Open("testsuite");
    x.Attr("name", f.file);
    x.Attr("tests", std::to_string(cases.size()));
    x.Attr("failures", std::to_string(failures));
    x.Attr("errors", std::to_string(errors));
    for (const auto& c : cases) {
      x.Open("testcase");
      x.Attr("classname", f.file);
      x.Attr("name", c.name);
      if (c.line > 0) x.Attr("line", std::to_string(c.line));
      if (&c == &cases.front() && f.unreadable) {
        x.Open("error");
        x.Attr("message", *f.unreadable);
        x.Close();
      }
      std::string failed, other;
      const Finding* first = nullptr;
      for (const Finding* p : c.findings) {
        if (p->severity == Severity::kError) {
          if (first == nullptr) first = p;
          failed += Line(*p) + "\n";
        } else {
          other += Line(*p) + "\n";
        }
      }
      if (first != nullptr) {
        x.Open("failure");
        x.Attr("type", "error");
        x.Attr("message", (first->path.empty() ? "" : first->path + ": ") + first->reason);
        x.Text(failed);
        x.Close();
      }
      if (!other.empty()) {
        x.Open("system-out");
        x.Text(other);
        x.Close();
      }
      x.Close();
    }
    x.Close();
  }
  x.Close();
  return x.Done();
}

}  // namespace rowlark::app::preview::lint
