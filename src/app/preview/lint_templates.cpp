// Rules on "templates": each settings string converted as the worker converts it, with a value of
// its usual kind assumed for each reference.
#include <fmt/format.h>

#include <algorithm>

#include "app/preview/lint_check.h"
#include "app/preview/lint_util.h"
#include "service/flow/template/path.h"
#include "service/flow/template/reference.h"
#include "service/flow/template/variable.h"

namespace rowlark::app::preview::lint {
namespace {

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
    refs.push_back(
        Ref{std::string(match), source, result ? std::optional(result->Value()) : std::nullopt});
  }
  void Evaluated(std::string_view p, const Result<json::Value>& outcome, std::string_view) override {
    program = std::string(p);
    evaluated = outcome;
  }
  // Nothing is asked of the platform; such references are checked for their form only.
  bool KeepPlatformReferences() const override { return true; }
};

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
      if (c == '\\')
        ++i;
      else if (c == open)
        open = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      open = c;
    }
  }
  return open != 0;
}

// `s` with its references taken out.
std::string WithoutReferences(std::string_view s, const std::vector<std::string>& refs) {
  std::string out(s);
  for (const auto& m : refs) {
    if (m.empty()) continue;
    std::string next;
    size_t from = 0;
    for (size_t at; (at = out.find(m, from)) != std::string::npos; from = at + m.size()) {
      next.append(out, from, at - from).push_back(' ');
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

// Plain ASCII holding an operator: a calculation rather than words.
bool LooksLikeCalculation(std::string_view s) {
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return false;
  return s.find_first_of("+*/%=<>!&|^~?") != std::string_view::npos;
}

}  // namespace

void TaskCheck::Strings(json::Value& v, const std::string& location,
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

json::Value TaskCheck::Assumptions(const std::string& location, const std::string& s,
                                   const std::vector<std::string>& refs) {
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
    const auto span = std::find_if(spans.begin(), spans.end(),
                                   [&](auto sp) { return at >= sp.first && at < sp.second; });
    if (span != spans.end() && span->first == at) continue;
    if (span != spans.end()) {
      Add(Severity::kWarning, location,
          fmt::format("references do not nest: the reference read here is \"{}\"",
                      s.substr(span->first, span->second - span->first)));
    } else if (s.compare(at, 3, "${}") == 0) {
      Add(Severity::kWarning, location,
          "\"${}\" is no reference (its path is empty): it stays as written");
    } else {
      Add(Severity::kWarning, location,
          "a \"${\" without its \"}\" on the same line is no reference: it stays as written");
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
    if (std::any_of(members.begin(), members.end(),
                    [](const std::string& p) { return p.empty(); })) {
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

json::Value TaskCheck::WholeValue(const std::string& location) {
  const std::string loc = Unescaped(location);
  if (loc == "selectOne") return true;
  if (loc == "query.limit" || loc == "query.skip") return 10;
  const std::string last = loc.substr(loc.rfind('.') + 1);
  if (last == "$in" || last == "$nin" || last == "$all") return json::Value::array({"x"});
  if (loc.find(".createTime") != std::string::npos ||
      loc.find(".modifyTime") != std::string::npos) {
    return timex::TimeText(time_.now);
  }
  return "x";
}

void TaskCheck::ConvertString(const std::string& location, json::Value& slot) {
  const std::string s = slot.get<std::string>();
  const auto refs = flow::FindReferences(s);
  json::Value variables = Assumptions(location, s, refs);
  StringTrace trace;
  flow::Converter convert = [&](const Context& ctx, const json::Value& vars,
                                json::Value v) -> Result<json::Value> {
    return flow::ConvertVariable(ctx, *opt_.api, *opt_.engine, vars, kLintProject, std::move(v),
                                 time_, &trace);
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
    assumed.push_back(
        fmt::format("{} = {} ({}, {})", r.match, Shown(*r.value), KindOf(*r.value), why));
  }
  const std::string given = assumed.empty() ? "" : "with " + Join(assumed, ", ") + ": ";
  if (!trace.evaluated) {
    if (!refs.empty())
      Add(Severity::kNote, location, given + "one whole reference: its value is taken unevaluated");
    return;
  }
  const std::string program = trace.program.value_or(s);
  if (*trace.evaluated) {
    if (value.is_string() && value.get_ref<const std::string&>() == s) return;
    Add(Severity::kNote, location,
        fmt::format("{}the program {} evaluates to {} ({})", given, Shown(json::Value(program)),
                    Shown(value), KindOf(value)));
    if (refs.empty() && !value.is_string()) {
      const auto phrase = bll::resolveTimePhrase(s, time_.now, task_.processId, Quiet());
      if (phrase.kind != bll::TimePhraseOutcome::Kind::kNone &&
          !(phrase.start.empty() && phrase.text.empty())) {
        // In the filter the query compares the number: never the dates meant.
        const bool queried = Unescaped(location).starts_with("query.filter.");
        Add(queried ? Severity::kError : Severity::kWarning, location,
            fmt::format("the time text {} is evaluated as a script and becomes {}{}; write it "
                        "quoted ('{}') to "
                        "keep it a text",
                        Shown(json::Value(s)), Shown(value),
                        queried ? ", and the query compares that number" : "", s));
      }
    }
    return;
  }
  const std::string message = FirstLine(trace.evaluated->error().Message());
  const bool looksLikeScript =
      s.find('(') != std::string::npos || s.find("=>") != std::string::npos;
  // Text is written as words, which fail as unknown names; operators that cannot compile in a
  // string of plain ASCII were meant as a calculation.
  const bool calculation = LooksLikeCalculation(WithoutReferences(s, refs));
  if ((looksLikeScript || calculation) && message.find("SyntaxError") != std::string::npos) {
    Add(Severity::kWarning, location,
        fmt::format("{}reads like a script but does not compile ({}): the text {} remains", given,
                    message, Shown(json::Value(program))));
  } else if (!refs.empty() || !looksLikeScript) {
    Add(Severity::kNote, location,
        fmt::format("{}no script ({}): the text {} remains", given, message,
                    Shown(json::Value(program))));
  } else {
    Add(Severity::kWarning, location,
        fmt::format("the script fails ({}): the text {} remains", message,
                    Shown(json::Value(program))));
  }
}

}  // namespace rowlark::app::preview::lint
