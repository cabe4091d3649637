#include "app/preview/preview.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "app/bll/query_ext.h"
#include "app/bll/task/search_ext_table_record.h"
#include "service/api/http.h"
#include "service/flow/job/flow.h"
#include "service/flow/template/variable.h"
#include "service/util/timex/timex.h"

namespace rowlark::app::preview {
namespace {

namespace flow = service::flow;
namespace timex = service::util::timex;
using model::entity::ExcelColNameTypeExtMap;
using service::Context;


json::Ordered ToOrdered(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object: {
      json::Ordered o = json::Ordered::object();
      for (const auto& [k, item] : v.items()) o[k] = ToOrdered(item);
      return o;
    }
    case json::Value::value_t::array: {
      json::Ordered a = json::Ordered::array();
      for (const auto& item : v) a.push_back(ToOrdered(item));
      return a;
    }
    case json::Value::value_t::string: return v.get<std::string>();
    case json::Value::value_t::boolean: return v.get<bool>();
    case json::Value::value_t::number_integer: return v.get<int64_t>();
    case json::Value::value_t::number_unsigned: return v.get<uint64_t>();
    case json::Value::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

// Where the engine ran an evaluation, in words; the result is the same on every tier.
std::string TierText(flow::js::Tier tier) {
  const char* how = "";
  switch (tier) {
    case flow::js::Tier::kNotCompiled: how = "a syntax error, found without a context"; break;
    case flow::js::Tier::kShared: how = "a pure expression, in the thread's long-lived context"; break;
    case flow::js::Tier::kBare: how = "a new context without the libraries"; break;
    case flow::js::Tier::kMoment: how = "a new context with Moment.js only"; break;
    case flow::js::Tier::kFull: how = "a new context with Moment.js and Lodash"; break;
  }
  return fmt::format("{} ({})", flow::js::TierName(tier), how);
}

const char* SourceName(flow::ReferenceSource source) {
  switch (source) {
    case flow::ReferenceSource::kVariable: return "process variable";
    case flow::ReferenceSource::kClock: return "clock";
    case flow::ReferenceSource::kPlatform: return "system variable or record reference";
    case flow::ReferenceSource::kKeptUnresolved: return "not resolved (offline)";
  }
  return "";
}

// Notes every settings string's conversion.
class SettingsTrace final : public flow::ConvertObserver {
 public:
  explicit SettingsTrace(bool offline) : offline_(offline) {}

  void StringStarted(std::string_view location, std::string_view text) override {
    strings_.push_back(json::Ordered::object());
    current()["at"] = location.empty() ? std::string("(the whole settings)") : std::string(location);
    current()["text"] = std::string(text);
    evaluated_ = false;
  }
  void Reference(std::string_view match, std::string_view path, flow::ReferenceSource source,
                 const flow::PathResult* result) override {
    json::Ordered ref = json::Ordered::object();
    ref["reference"] = std::string(match);
    ref["from"] = SourceName(source);
    if (result != nullptr) {
      ref["value"] = ToOrdered(result->Value());
    } else {
      ref["found"] = "no";
    }
    if (source == flow::ReferenceSource::kKeptUnresolved) ++unresolved_;
    current()["references"].push_back(std::move(ref));
  }
  void Evaluated(std::string_view program, const Result<json::Value>& outcome, flow::js::Tier tier) override {
    evaluated_ = true;
    current()["program"] = std::string(program);
    current()["path"] = TierText(tier);
    if (outcome) {
      current()["evaluation"] = "value";
    } else {
      current()["evaluation"] = "failed, the text remains";
      current()["engine message"] = outcome.error().Message();
    }
  }
  void StringDone(const Result<json::Value>& value) override {
    if (!value) {
      current()["failed"] = value.error().Message();
      return;
    }
    if (!evaluated_) current()["evaluation"] = "none: the whole string is one reference";
    current()["value"] = ToOrdered(*value);
  }
  bool KeepPlatformReferences() const override { return offline_; }

  json::Ordered& strings() { return strings_; }
  int unresolved() const { return unresolved_; }

 private:
  json::Ordered& current() { return strings_.back(); }

  bool offline_;
  bool evaluated_ = false;
  int unresolved_ = 0;
  json::Ordered strings_ = json::Ordered::array();
};

json::Ordered PhraseFact(std::string_view where, std::string_view text, const bll::TimePhraseOutcome& out) {
  json::Ordered f = json::Ordered::object();
  f["at"] = std::string(where);
  f["text"] = std::string(text);
  switch (out.kind) {
    case bll::TimePhraseOutcome::Kind::kRange:
      f["becomes"] = json::Ordered{{"$gte", out.start}, {"$lt", out.end}};
      if (out.start.empty() && out.end.empty()) f["note"] = "no unit matched: an empty range";
      break;
    case bll::TimePhraseOutcome::Kind::kText: f["becomes"] = out.text; break;
    case bll::TimePhraseOutcome::Kind::kNone: f["becomes"] = "(unchanged)"; break;
  }
  return f;
}

json::Ordered ColumnFacts(const ExcelColNameTypeExtMap& columns) {
  json::Ordered list = json::Ordered::array();
  for (const auto& [key, col] : columns) {
    json::Ordered c = json::Ordered::object();
    c["key"] = key;
    const json::Ordered described = model::entity::ToJSON(col);
    for (const auto& [field, value] : described.items()) {
      // Only what the column says; empty texts and false flags are the defaults.
      if ((value.is_string() && value.get_ref<const std::string&>().empty()) ||
          (value.is_boolean() && !value.get<bool>())) {
        continue;
      }
      c[field] = value;
    }
    list.push_back(std::move(c));
  }
  return list;
}

// The Authorization value with its secret part hidden.
std::string MaskAuthorization(std::string_view value) {
  const size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return "******";
  return std::string(value.substr(0, blank + 1)) + "******";
}

class Road {
 public:
  Road(const Context& ctx, const service::gateway::Job& job, const Sources& sources)
      : ctx_(ctx), job_(job), src_(sources) {}

  Report Run() {
    auto input = JobStep();
    if (!input) return Finish(input.error().Message());

    auto converted = SettingsStep(*input);
    if (!converted) return Finish(converted.error().Message());

    flow::Handler handler = [this](const Context& ctx, const std::string& projectId,
                                   json::Value settings, const flow::Job& job) {
      return Task(ctx, projectId, settings, job.bpmnProcessId);
    };
    auto result = flow::RunHandler(ctx_, handler, input->projectId, std::move(*converted), job_);
    if (!result) return Finish(result.error().Message());

    Step& outcome = Add("outcome");
    if (!src_.fetch) {
      outcome.facts["completes"] = "when the table service answers the request above";
    } else if (result->is_object() && !result->empty()) {
      outcome.facts["completes"] = fmt::format("with the variable \"{}\" set to the result", job_.elementId);
    } else {
      outcome.facts["completes"] = "with the variables as received (an empty result adds nothing)";
    }
    report_.completes = true;
    return std::move(report_);
  }

 private:
  Step& Add(std::string name) {
    report_.steps.push_back(Step{std::move(name)});
    return report_.steps.back();
  }

  Report Finish(std::string message) {
    if (!report_.steps.empty()) report_.steps.back().failed = true;
    Add("outcome").facts["fails with"] = message;
    report_.message = std::move(message);
    return std::move(report_);
  }

  Result<flow::JobInput> JobStep() {
    Step& step = Add("job");
    step.facts["process"] = job_.bpmnProcessId.empty() ? "(none)" : job_.bpmnProcessId;
    step.facts["element"] = job_.elementId.empty() ? "(none)" : job_.elementId;
    auto input = flow::ReadJob(job_);
    if (!input) return input;
    step.facts["config header"] = fmt::format("{} bytes", input->headers["config"].get_ref<const std::string&>().size());
    step.facts["variables"] = ToOrdered(input->variables);
    step.facts["project"] = input->projectId;
    step.facts["settings"] = ToOrdered(input->settings);
    return input;
  }

  Result<json::Value> SettingsStep(flow::JobInput& input) {
    Step& step = Add("settings");
    SettingsTrace trace(src_.offline);
    flow::Converter convert = [this, &trace](const Context& ctx, const json::Value& variables,
                                             json::Value settings) -> Result<json::Value> {
      if (src_.engine == nullptr) return Fail("no ECMAScript engine");
      return flow::ConvertVariable(ctx, *src_.api, *src_.engine, variables, std::move(settings),
                                   &trace);
    };
    auto converted = flow::ConvertSettings(ctx_, convert, input.variables, std::move(input.settings));
    step.facts["strings"] = std::move(trace.strings());
    if (trace.unresolved() > 0) {
      report_.notes.push_back(fmt::format(
          "{} reference(s) to platform records or system variables were not resolved (offline)", trace.unresolved()));
    }
    if (converted) step.facts["converted"] = ToOrdered(*converted);
    return converted;
  }

  Result<json::Value> Task(const Context& ctx, const std::string& projectId, const json::Value& value,
                           const std::string& processId) {
    Step& step = Add("task settings");
    auto settings = bll::DecodeSettings(value);
    if (!settings) return std::unexpected(settings.error());
    step.facts["table"] = model::entity::ToJSON(settings->Table);
    step.facts["selectType"] = settings->SelectTyp;
    step.facts["selectOne"] = settings->SelectOne;
    step.facts["query"] = ToOrdered(settings->Query);
    service::api::Headers headerMap = bll::HeaderMap(projectId);

    auto columns = Worksheet(ctx, projectId, settings->Table.ID);
    if (!columns) return std::unexpected(columns.error());

    json::Ordered phrases = json::Ordered::array();
    bll::QuerySteps steps;
    steps.phrases = [&phrases](std::string_view where, std::string_view text, const bll::TimePhraseOutcome& out) {
      phrases.push_back(PhraseFact(where, text, out));
    };
    const timex::Time timeNow = timex::Now();
    auto query = bll::PrepareQuery(settings->Query, *columns, timeNow, processId, &steps);
    if (!query) {
      Add("escapes");
      return std::unexpected(query.error());
    }
    Step& escapes = Add("escapes");
    escapes.facts["before"] = ToOrdered(settings->Query);
    escapes.facts["after \"@#$\" became \"$\""] = ToOrdered(steps.escaped);

    Step& time = Add("time phrases");
    time.facts["now"] = timex::TimeText(timeNow);
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') time.facts["zone"] = tz;
    if (phrases.empty()) {
      time.facts["phrases"] = "(no condition of a date column, createTime or modifyTime)";
    } else {
      time.facts["phrases"] = std::move(phrases);
    }

    Step& projection = Add("projection");
    if (columns->empty()) {
      projection.facts["project"] = "(none added: the worksheet has no columns; the settings' own is kept)";
    } else {
      projection.facts["project"] = ToOrdered((*query)["project"]);
    }
    Add("query").facts["query"] = ToOrdered(*query);

    if (auto request = Request(ctx, headerMap, settings->Table.Name, *query); !request) {
      return std::unexpected(request.error());
    }
    if (!src_.fetch) return json::Value::object();

    Step& fetched = Add("records");
    auto records = bll::QueryRecords(ctx, *src_.api, headerMap, settings->Table.Name, *query, *columns);
    if (!records) return std::unexpected(records.error());
    fetched.facts["records"] = records->size();
    json::Value result = bll::ShapeResult(std::move(*records), *settings, processId);
    fetched.facts["result"] = ToOrdered(result);
    return result;
  }

  Result<ExcelColNameTypeExtMap> Worksheet(const Context& ctx, const std::string& projectId,
                                           const std::string& id) {
    Step& step = Add("worksheet");
    step.facts["id"] = id;
    json::Ordered related = json::Ordered::array();
    json::Value definition;
    bll::RelatedReader readRelated;
    if (src_.worksheet) {
      step.facts["definition from"] = src_.worksheetOrigin;
      definition = *src_.worksheet;
      readRelated = [&related](std::string_view rid, model::entity::Table&) -> Status {
        related.push_back(json::Ordered{{"id", std::string(rid)}, {"read", "no: not read from a file"}});
        return Fail("related worksheets are not read from a definition file");
      };
    } else {
      step.facts["definition from"] = "the cache (Redis, MongoDB on a miss)";
      auto read = bll::ReadTableDefinition(ctx, *src_.redis, *src_.mongo, projectId, id);
      if (!read) return std::unexpected(read.error());
      definition = std::move(*read);
      auto cache = bll::RelatedFromCache(ctx, *src_.redis, *src_.mongo, projectId);
      readRelated = [&related, cache](std::string_view rid, model::entity::Table& out) -> Status {
        Status st = cache(rid, out);
        related.push_back(json::Ordered{{"id", std::string(rid)},
                                        {"read", st ? "name " + out.Name : "failed: " + st.error().Message()}});
        return st;
      };
    }
    step.facts["definition"] = ToOrdered(definition);
    ExcelColNameTypeExtMap columns = bll::ColumnsOfDefinition(definition, readRelated);
    if (!related.empty()) step.facts["related worksheets"] = std::move(related);
    if (columns.empty()) {
      step.facts["columns"] = "(none: no projection, only createTime and modifyTime are rewritten)";
    } else {
      step.facts["columns"] = ColumnFacts(columns);
    }
    return columns;
  }

  Status Request(const Context& ctx, const service::api::Headers& headerMap, const std::string& tableName,
                 const json::Value& query) {
    Step& step = Add("request");
    auto request = src_.api->FindExtQueryRequest(tableName, query);
    if (!request) return std::unexpected(request.error());
    step.facts["method"] = request->Method;
    step.facts["url"] = request->Url.String();
    service::api::Headers headers = headerMap;
    const service::api::AuthToken placeholder{"", 0, ""};
    auto prepared = src_.api->PrepareHeaders(ctx, headers, src_.offline ? &placeholder : nullptr);
    if (!prepared) return std::unexpected(prepared.error());
    json::Ordered shown = json::Ordered::object();
    for (const auto& [name, value] : headers) {
      const std::string canonical = service::api::CanonicalHeaderKey(name);
      if (canonical != "Authorization") {
        shown[canonical] = value;
      } else if (src_.offline) {
        shown[canonical] = "(the project's token from Redis; not read offline)";
      } else {
        shown[canonical] = MaskAuthorization(value);
      }
    }
    step.facts["headers"] = std::move(shown);
    return {};
  }

  const Context& ctx_;
  const service::gateway::Job& job_;
  const Sources& src_;
  Report report_;
};

// --- rendering ---

std::string Plain(const json::Ordered& v) {
  if (v.is_string()) return v.get<std::string>();
  auto text = json::Marshal(v);
  return text ? *text : v.dump();
}

// Columns of display: CJK and other wide characters count two.
size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    width += len >= 3 ? 2 : 1;
    i += len;
  }
  return width;
}

// A small object of texts (headers, a range) reads better as lines of its own.
bool IsTextBlock(const json::Ordered& v) {
  if (!v.is_object() || v.empty() || v.size() > 8) return false;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) return false;
  }
  return true;
}

// Values whose JSON kind matters (a number 2 is not the text "2") are shown as JSON.
bool ShownAsJSON(std::string_view key) { return key == "value" || key == "result"; }

bool IsBlockList(const json::Ordered& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const auto& item : v) {
    if (!item.is_object()) return false;
  }
  return true;
}

void RenderObject(std::string& out, const json::Ordered& facts, size_t indent) {
  size_t width = 0;
  for (const auto& [key, value] : facts.items()) width = std::max(width, DisplayWidth(key));
  const std::string pad(indent, ' ');
  for (const auto& [key, value] : facts.items()) {
    if (IsBlockList(value)) {
      out += pad + key + "\n";
      for (const auto& item : value) {
        std::string block;
        RenderObject(block, item, indent + 4);
        // The first line of each item carries the list mark.
        block.replace(indent + 2, 2, "- ");
        out += block;
      }
      continue;
    }
    if (IsTextBlock(value)) {
      out += pad + key + "\n";
      RenderObject(out, value, indent + 4);
      continue;
    }
    const std::string shown = ShownAsJSON(key) && value.is_string() ? json::Marshal(value).value_or("") : Plain(value);
    out += pad + key + std::string(width - DisplayWidth(key) + 2, ' ') + shown + "\n";
  }
}

}  // namespace

Report Run(const Context& ctx, const service::gateway::Job& job, const Sources& sources) {
  return Road(ctx, job, sources).Run();
}

Result<json::Value> ReadJSONFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot read {}", path), service::errors::Code::kInvalidArgument);
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::Unmarshal(text.str());
  if (!value) {
    return Fail(fmt::format("{} is not JSON: {}", path, value.error().Message()),
                service::errors::Code::kInvalidArgument);
  }
  return value;
}

Result<service::gateway::Job> ReadJobFile(const std::string& path) {
  auto file = ReadJSONFile(path);
  if (!file) return std::unexpected(file.error());
  const auto bad = [&](std::string what) {
    return Fail(fmt::format("{}: {}", path, what), service::errors::Code::kInvalidArgument);
  };
  json::Value value = std::move(*file);
  if (value.is_array()) {
    if (value.size() != 1) return bad(fmt::format("a list of {} jobs; give a file with one job", value.size()));
    value = json::Value(value[0]);
  }
  if (!value.is_object()) return bad("not a job object (customHeaders, variables)");

  service::gateway::Job job;
  job.type = bll::kJobType;
  job.retries = 3;
  // A member the engine sends as a JSON text: given as the text, or as the value it holds.
  const auto text_of = [&](const char* name, std::string& out) -> Status {
    auto it = value.find(name);
    if (it == value.end()) return bad(fmt::format("no \"{}\"", name));
    if (it->is_string()) {
      out = it->get<std::string>();
      return {};
    }
    if (!it->is_object()) return bad(fmt::format("\"{}\" is neither an object nor its JSON text", name));
    auto text = json::Marshal(*it);
    if (!text) return bad(text.error().Message());
    out = std::move(*text);
    return {};
  };
  if (auto st = text_of("customHeaders", job.customHeaders); !st) return std::unexpected(st.error());
  if (auto st = text_of("variables", job.variables); !st) return std::unexpected(st.error());
  for (auto [name, field] : {std::pair{"bpmnProcessId", &job.bpmnProcessId}, {"elementId", &job.elementId}}) {
    auto it = value.find(name);
    if (it == value.end()) continue;
    if (!it->is_string()) return bad(fmt::format("\"{}\" is not a text", name));
    *field = it->get<std::string>();
  }
  if (auto it = value.find("key"); it != value.end() && it->is_number()) {
    job.key = static_cast<int64_t>(it->get<double>());
  }
  if (auto it = value.find("retries"); it != value.end() && it->is_number()) {
    job.retries = static_cast<int32_t>(it->get<double>());
  }
  return job;
}

std::string RenderText(const Report& report) {
  std::string out;
  for (const Step& step : report.steps) {
    const bool last = &step == &report.steps.back();
    out += step.failed || (last && !report.completes) ? "✗ " : "✓ ";
    out += step.name;
    if (step.failed) out += "   <-- fails here";
    out += "\n";
    RenderObject(out, step.facts, 4);
    out += "\n";
  }
  for (const auto& note : report.notes) out += "note: " + note + "\n";
  if (!report.completes) out += "the job would fail with: " + report.message + "\n";
  return out;
}

std::string RenderJSON(const Report& report) {
  json::Ordered doc = json::Ordered::object();
  json::Ordered steps = json::Ordered::array();
  for (const Step& step : report.steps) {
    json::Ordered s = json::Ordered::object();
    s["step"] = step.name;
    s["failed"] = step.failed;
    s["facts"] = step.facts;
    steps.push_back(std::move(s));
  }
  doc["steps"] = std::move(steps);
  doc["completes"] = report.completes;
  doc["message"] = report.message;
  doc["notes"] = report.notes;
  auto text = json::MarshalIndent(doc, "", "  ");
  return (text ? *text : doc.dump(2)) + "\n";
}

}  // namespace rowlark::app::preview
