/*
 * Turns settings strings into their final values. ConvertVariable walks the JSON tree and hands
 * strings to TemplateVariableFlowBytes, which looks references up in the process variables first
 * and turns to FindExtra only for a path missing there, then pastes the answers in as text and
 * lets Evaluate run the result. FindExtra chooses between the clock, a system variable request and
 * a record request by the form of the path. The same clock reading is passed all the way down, so
 * strings of one conversion agree on the time. An observer is told of the steps and can alter the
 * result only by keeping platform references unresolved.
 */
#include "service/flow/template/variable.h"

#include <vector>

#include <fmt/format.h>

#include "service/flow/js/clock.h"
#include "service/flow/js/engine.h"
#include "service/logger/logger.h"
#include "service/util/timex/timex.h"

namespace rowlark::service::flow {
namespace {

// Keeps empty parts and returns at least one, so callers may read parts[0] unchecked: "a,,b" gives
// "a", "", "b", and "" gives one empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string_view::npos; from = at + 1) {
    parts.emplace_back(s.substr(from, at - from));
  }
  parts.emplace_back(s.substr(from));
  return parts;
}

// Takes the parts from `from` up to, but not including, `to`.
std::string Join(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += parts[i];
  }
  return out;
}

// The result is built aside and inserted text is not searched again, so a `to` that contains
// `from` cannot loop. An empty `from` would match at every position without moving on, hence the
// early return.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos).append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

Result<PathResult> ClockVariable(std::string_view param, const util::timex::Reading& time) {
  const auto parts = Split(param, ',');
  // The caller tests only the prefix, so a path like "#$timeX" gets this far and is refused here.
  if (parts[0] != "#$time") return Fail("系统时间变量格式不正确");
  std::string text = util::timex::TimeText(time.now);
  // Relies on TimeText putting the date in its first 10 characters. A second part other than
  // "date" leaves the full text.
  if (parts.size() > 1 && parts[1] == "date") text.resize(10);
  return PathResult::OfString(text);
}

// What a platform form stands for while it is kept unresolved.
PathResult Unresolved(std::string_view param) { return PathResult::OfString("${" + std::string(param) + "}"); }

Result<PathResult> SystemVariableValue(const Context& ctx, api::Client& apiClient, api::Headers& headers,
                                       std::string_view projectId, const std::string& uid) {
  json::Ordered query;
  query["filter"] = json::Ordered{{"uid", uid}};
  query["project"] = json::Ordered{{"type", 1}, {"uid", 1}, {"value", 1}};
  auto reply = apiClient.FindSystemVariableQuery(ctx, headers, api::AnyJSON(std::move(query)));
  if (!reply) return Fail(reply.error().Wrap("查询资产错误: "));
  json::Value list = api::ListOf(std::move(*reply));
  if (!list.is_array()) return Fail("查询资产错误: the system variable reply is not a list");
  if (list.empty()) return Fail(fmt::format("项目 [{}] 系统变量 [{}] 未找到", projectId, uid));
  // The first entry answers; further ones are ignored.
  json::Value& first = list.front();
  if (!first.is_object()) return Fail("查询资产错误: the system variable reply holds a non-object");
  SystemVariable var;
  if (auto it = first.find("uid"); it != first.end() && it->is_string()) var.Uid = it->get<std::string>();
  if (auto it = first.find("type"); it != first.end() && it->is_string()) var.Type = it->get<std::string>();
  // Without a "value" member the variable still counts as found, because the result below holds a
  // value either way.
  if (auto it = first.find("value"); it != first.end()) var.Value = std::move(*it);
  return PathResult{std::move(var.Value)};
}

// `keep`, when set, is the whole path: the record is then not read and the path stands for itself.
Result<PathResult> RecordMember(const Context& ctx, api::Client& apiClient, api::Headers& headers,
                                const json::Value& variables, const std::vector<std::string>& parts, size_t index,
                                const std::string_view* keep) {
  // For "a.#$ref.name" the index is 1, so `ref` is "a.#$ref"; the id is read at "a.#$ref.id", the
  // table at "a.#$ref._tableName", and "name" is the member wanted from the record.
  const std::string ref = Join(parts, 0, index + 1);
  PathResult id = GetPath(variables, ref + ".id");
  // Text() makes a missing id, a null and an empty string look alike, and turns a numeric id into
  // its digits.
  if (id.Text().empty()) return Fail("ID变量为空");
  const std::string tableName = GetPath(variables, ref + "._tableName").Text();
  if (tableName.empty()) return Fail("表名变量为空");

  const std::string idText = id.Text();
  // A node's "uid" is the id already at hand and needs no request, so it is resolved even in keep
  // mode. The two checks above also apply in keep mode: a reference without id or table name fails
  // there too.
  if (keep != nullptr && !(tableName == "node" && parts[index + 1] == "uid")) return Unresolved(*keep);
  // A table name that matches no branch sends no request and leaves this initial value, which is
  // read below as an empty object, so the lookup ends in "变量不存在".
  Result<api::Decoded> read = api::Decoded();
  if (tableName == "node") {
    if (parts[index + 1] == "uid") return id;
    read = apiClient.FindNodeById(ctx, headers, idText);
    if (!read) return Fail(read.error().Wrap("查询资产错误: "));
  } else if (tableName == "user") {
    read = apiClient.FindUserById(ctx, headers, idText);
    if (!read) return Fail(read.error().Wrap("查询用户错误: "));
  } else if (tableName == "model") {
    read = apiClient.FindModelById(ctx, headers, idText);
    if (!read) return Fail(read.error().Wrap("查询模型错误: "));
  } else if (tableName == "department") {
    read = apiClient.FindDepartmentById(ctx, headers, idText);
    if (!read) return Fail(read.error().Wrap("查询部门错误: "));
  }
  // The remaining parts are joined again, so a longer path such as "name.first" goes on into the
  // record.
  PathResult member =
      GetPath(std::move(*read).value_or(json::Value::object()), Join(parts, index + 1, parts.size()));
  if (!member.Exists()) return Fail("变量不存在");
  return member;
}

// The string's value after evaluation, or the string itself when the evaluation fails.
json::Value Evaluate(const Context& ctx, js::Engine& engine, const std::string& s,
                     ConvertObserver* observer, const util::timex::Reading& time) {
  std::string_view route;
  // The interpreter's Date runs on the job's clock for this evaluation only.
  const js::ClockShift shift(time.ahead);
  auto value = engine.Eval(s, &route, &ctx);
  // Reported before the value is moved out below, so the observer sees it whole.
  if (observer != nullptr) observer->Evaluated(s, value, route);
  if (value) return std::move(*value);
  logger::Warnf("执行js错误: {}", value.error().Message());
  return s;
}

}  // namespace

Result<PathResult> FindExtra(const Context& ctx, api::Client& apiClient, std::string_view param,
                             const json::Value& variables, std::string_view projectId,
                             const util::timex::Reading& time, ConvertObserver* observer) {
  // Answered first because the clock needs neither a project id nor a request.
  if (param.starts_with("#$time")) return ClockVariable(param, time);

  const auto parts = Split(param, '.');
  // Stays 0 when no part starts with "#$": "a.b" is then read as member "b" of the record that "a"
  // points to.
  size_t index = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].starts_with("#$")) {
      index = i;
      break;
    }
  }
  // Guarantees that parts[index + 1] exists, which the code below and RecordMember read without a
  // check.
  if (index == parts.size() - 1) return Fail("配置格式不正确");

  if (projectId.empty()) return Fail("项目ID变量为空");
  api::Headers headers{{"x-request-project", std::string(projectId)}};

  const bool keep = observer != nullptr && observer->KeepPlatformReferences();
  if (parts[index] == "#$systemVariable") {
    if (keep) return Unresolved(param);
    return SystemVariableValue(ctx, apiClient, headers, projectId, parts[index + 1]);
  }
  return RecordMember(ctx, apiClient, headers, variables, parts, index, keep ? &param : nullptr);
}

namespace {

// FindExtra does not say whether it kept a reference, so this compares its answer with the
// "${path}" text. A node's uid resolved in keep mode therefore counts as kPlatform, as does a
// failed lookup, which arrives here as a missing result.
ReferenceSource SourceOf(std::string_view path, const PathResult& extra, bool keep) {
  if (path.starts_with("#$time")) return ReferenceSource::kClock;
  if (keep && extra.kind() == PathResult::Kind::kString && extra.Text() == "${" + std::string(path) + "}") {
    return ReferenceSource::kKeptUnresolved;
  }
  return ReferenceSource::kPlatform;
}

// A missing path answered by FindExtra, told to the observer.
Result<PathResult> Extra(const Context& ctx, api::Client& apiClient, std::string_view match, std::string_view path,
                         const json::Value& variables, std::string_view projectId,
                         ConvertObserver* observer, const util::timex::Reading& time) {
  auto extra = FindExtra(ctx, apiClient, path, variables, projectId, time, observer);
  if (observer != nullptr) {
    const PathResult none;
    observer->Reference(match, path,
                        SourceOf(path, extra ? *extra : none, observer->KeepPlatformReferences()),
                        extra ? &*extra : nullptr);
  }
  return extra;
}

void Found(ConvertObserver* observer, std::string_view match, std::string_view path, const PathResult& result) {
  if (observer != nullptr) observer->Reference(match, path, ReferenceSource::kVariable, &result);
}

}  // namespace

Result<json::Value> TemplateVariableFlowBytes(const Context& ctx, api::Client& apiClient,
                                              js::Engine& engine,
                                              std::string_view templateModelString,
                                              const json::Value& variables,
                                              std::string_view projectId,
                                              const util::timex::Reading& time,
                                              ConvertObserver* observer) {
  std::string s(templateModelString);
  const auto matches = FindReferences(s);
  // A single reference is handled apart because it may be the whole string, and its value then
  // keeps its JSON kind.
  if (matches.size() == 1) {
    const std::string& m = matches.front();
    const std::string path = TrimSymbol(m);
    PathResult result = GetPath(variables, path);
    if (result.Exists()) {
      Found(observer, m, path, result);
    } else {
      // Without "#$" no platform form is possible, so the lookup fails at once without a request.
      if (path.find("#$") == std::string::npos) {
        if (observer != nullptr) observer->Reference(m, path, ReferenceSource::kVariable, nullptr);
        return Fail("变量值不存在");
      }
      auto extra = Extra(ctx, apiClient, m, path, variables, projectId, observer, time);
      if (!extra) return Fail(extra.error().Wrap("查询数据库数据错误: "));
      result = std::move(*extra);
    }
    // With count = 5, "${count}" returns the number 5, while "${count}+1" becomes "5+1" and is
    // evaluated.
    if (s == m) return std::move(result).Value();
    // The text goes in without quotes, so a string value that should be a string literal needs
    // them in the setting: '${name}'.
    ReplaceAll(s, m, result.Text());
  } else {
    // No references at all also ends up here: the loop does nothing and the string goes to
    // Evaluate as it is. In "${a}-${a}" the first round replaces both; the second still looks the
    // value up and reports it, but finds nothing to replace.
    for (const auto& m : matches) {
      std::string path = m;
      // Removes just the marks, so "${$x}" gives "$x" here, where TrimSymbol gives "x".
      ReplaceAll(path, "${", "");
      ReplaceAll(path, "}", "");
      PathResult result = GetPath(variables, path);
      if (result.Exists()) {
        Found(observer, m, path, result);
      } else {
        // Paths without "#$" also go to FindExtra here, and its error is passed on without the
        // prefix used for a single reference.
        auto extra = Extra(ctx, apiClient, m, path, variables, projectId, observer, time);
        if (!extra) return std::unexpected(extra.error());
        result = std::move(*extra);
      }
      ReplaceAll(s, m, result.Text());
    }
  }
  json::Value value = Evaluate(ctx, engine, s, observer, time);
  // A run the job's end cut short says nothing about the string.
  if (ctx.Done()) return Fail(*ctx.Err());
  return value;
}

Result<json::Value> ConvertVariable(const Context& ctx, api::Client& apiClient, js::Engine& engine,
                                    const json::Value& variables, std::string_view projectId,
                                    json::Value config, const util::timex::Reading& time,
                                    ConvertObserver* observer) {
  // An explicit stack: settings may nest as deep as the JSON reader allows. Locations are kept only
  // for an observer.
  std::vector<std::pair<json::Value*, std::string>> pending{{&config, std::string()}};
  // The last child pushed is taken first, so in {"a": ..., "b": ...} "b" is converted before "a",
  // and the failure reported is the first in that order.
  while (!pending.empty()) {
    // Moved out before pop_back, which destroys the entry.
    auto [v, location] = std::move(pending.back());
    pending.pop_back();
    if (v->is_object() || v->is_array()) {
      size_t position = 0;
      for (auto it = v->begin(); it != v->end(); ++it, ++position) {
        std::string child;
        if (observer != nullptr) {
          // For {"list": ["x"]} the string's location is "list.0"; the root's is empty and adds no
          // dot.
          child = location.empty() ? location : location + ".";
          child += v->is_object() ? it.key() : std::to_string(position);
        }
        // These pointers stay valid because the walk replaces strings in place and never adds or
        // removes members. A converted value is not pushed again, so strings inside it are left as
        // they are.
        pending.emplace_back(&*it, std::move(child));
      }
    } else if (v->is_string()) {
      if (observer != nullptr) observer->StringStarted(location, v->get_ref<const std::string&>());
      auto converted = TemplateVariableFlowBytes(
          ctx, apiClient, engine, v->get_ref<const std::string&>(), variables, projectId, time,
          observer);
      if (observer != nullptr) observer->StringDone(converted);
      // `config` is this function's own copy, so a half-converted tree is dropped here and the
      // caller gets only the error.
      if (!converted) return Fail(converted.error().Wrap("替换变量数据错误: "));
      *v = std::move(*converted);
    }
  }
  return config;
}

}  // namespace rowlark::service::flow
