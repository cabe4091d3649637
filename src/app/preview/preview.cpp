/*
 * Runs a job's stages without completing the job and turns what they saw into a report, rendered
 * as text or JSON. ReadJobFile makes the job; Run builds a Road, whose Recorder observes the
 * stages and writes facts into the report from the shared task state. The road runs up to the
 * records request, shows that request, and with `fetch` carries on through it with the same state.
 * A failure on the way goes through Finish, which marks the step reached and adds the outcome. The
 * renderers read only the finished report.
 */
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


// Rebuilds the value in the insertion-ordered JSON type, recursing into objects and lists, so
// members appear in the order in which the source iterates them.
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
    // Kept apart from the signed case, since a number above the int64_t maximum, such as
    // 9223372036854775808, would not fit there.
    case json::Value::value_t::number_unsigned: return v.get<uint64_t>();
    case json::Value::value_t::number_float: return v.get<double>();
    // Null lands here, as do kinds without a JSON text form, such as binary.
    default: return nullptr;
  }
}

// There is no default case, so a compiler that checks switches over enumerations can report an
// enumerator without a name. The return after the switch serves values outside the list.
const char* SourceName(flow::ReferenceSource source) {
  switch (source) {
    case flow::ReferenceSource::kVariable: return "process variable";
    case flow::ReferenceSource::kClock: return "clock";
    case flow::ReferenceSource::kPlatform: return "system variable or record reference";
    case flow::ReferenceSource::kKeptUnresolved: return "not resolved (offline)";
  }
  return "";
}

// What a time condition became, as the report shows it.
json::Ordered PhraseFact(std::string_view where, std::string_view text, const json::Value* becomes) {
  json::Ordered f = json::Ordered::object();
  f["at"] = std::string(where);
  f["text"] = std::string(text);
  // A null pointer means the condition was left as it was. A JSON null is a real replacement and
  // takes the last branch.
  if (becomes == nullptr) {
    f["becomes"] = "(unchanged)";
  } else if (becomes->is_object()) {
    f["becomes"] = ToOrdered(*becomes);
    // True only for a bound that is present and an empty text: {"$gte": "", "$lt": ""} gets the
    // note, a range with one bound filled in does not.
    const auto empty = [&](const char* bound) {
      auto it = becomes->find(bound);
      return it != becomes->end() && it->is_string() && it->get_ref<const std::string&>().empty();
    };
    if (empty("$gte") && empty("$lt")) f["note"] = "no unit matched: an empty range";
  } else {
    f["becomes"] = ToOrdered(*becomes);
  }
  return f;
}

// Makes a list of objects, which RenderObject prints as marked blocks. The map key goes in first,
// so it heads each block; numbers stay even when they are zero.
json::Ordered ColumnFacts(const ExcelColNameTypeExtMap& columns) {
  json::Ordered list = json::Ordered::array();
  for (const auto& [key, col] : columns) {
    json::Ordered c = json::Ordered::object();
    c["key"] = key;
    // Held in a local because items() only refers to the object it walks; a temporary could be
    // gone before the loop reads it.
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
  // Only the first blank counts: "Bearer abc" becomes "Bearer ******". Without a blank there is no
  // scheme to show, so the whole value is hidden.
  const size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return "******";
  return std::string(value.substr(0, blank + 1)) + "******";
}

// The report's block for each stage that opens one; the others add to the block before them. A
// stage the table does not know opens a block under its own name.
constexpr std::pair<std::string_view, std::string_view> kBlocks[] = {
    {flow::kStageHeaders, "job"},
    {flow::kStageVariables, ""},
    {flow::kStageConfig, ""},
    {flow::kStageTemplates, "settings"},
    {bll::kStageSettings, "task settings"},
    {bll::kStageColumns, "worksheet"},
    {bll::kStageEscapes, "escapes"},
    {bll::kStageTimePhrases, "time phrases"},
    {bll::kStageProjection, "projection"},
    {bll::kStageRequest, "records"},
};

// The job's observer: notes what each stage saw and made, block by block, from the job's state.
class Recorder final : public flow::JobObserver {
 public:
  // Keeps references only, so the report, state, sources and environment must outlive the
  // recorder.
  Recorder(Report& report, const bll::TaskState& state, const Sources& sources, const flow::JobEnv& env)
      : report_(report), state_(state), src_(sources), env_(env) {}

  // The returned reference stays good while later steps are added, because push_back on a deque
  // does not move its elements.
  Step& Add(std::string name) {
    report_.steps.push_back(Step{std::move(name)});
    return report_.steps.back();
  }

  // Opens the stage's block, if it has one, and notes what is known before the stage runs. An
  // empty title adds nothing, so the variables and config stages write into the "job" block opened
  // by the headers stage.
  void StageStarted(std::string_view stage) override {
    std::string_view block = stage;
    for (const auto& [name, title] : kBlocks) {
      if (name == stage) block = title;
    }
    if (block.empty()) return;
    Step& step = Add(std::string(block));
    const flow::Job& job = state_.job;
    if (stage == flow::kStageHeaders) {
      step.facts["process"] = job.bpmnProcessId.empty() ? "(none)" : job.bpmnProcessId;
      step.facts["element"] = job.elementId.empty() ? "(none)" : job.elementId;
    } else if (stage == flow::kStageTemplates) {
      // The buffers start afresh here, collect entries through the callbacks while the stage runs,
      // and are moved into the step when it ends.
      strings_ = json::Ordered::array();
      unresolved_ = 0;
    } else if (stage == bll::kStageColumns) {
      step.facts["id"] = state_.settings.Table.ID;
      step.facts["definition from"] =
          src_.worksheet ? src_.worksheetOrigin : std::string("the cache (Redis, MongoDB on a miss)");
      related_ = json::Ordered::array();
    } else if (stage == bll::kStageTimePhrases) {
      phrases_ = json::Ordered::array();
    }
  }

  // Writes to the last step, which is the stage's own block or, for a stage without one, the block
  // before it. This relies on StageStarted having been called first for a stage that opens a
  // block.
  void StageEnded(std::string_view stage, const Status& outcome) override {
    Step& step = report_.steps.back();
    if (stage == flow::kStageTemplates) {
      // Stored before the outcome is looked at, so a failed conversion still shows the strings
      // handled up to that point.
      step.facts["strings"] = std::move(strings_);
      if (unresolved_ > 0) {
        report_.notes.push_back(fmt::format(
            "{} reference(s) to platform records or system variables were not resolved (offline)", unresolved_));
      }
    }
    // The facts below read state that a stage fills in, so a failed stage adds none of them; Road
    // marks the step as failed.
    if (!outcome) return;
    const json::Value& query = state_.query;
    if (stage == flow::kStageConfig) {
      const flow::JobInput& input = state_.input;
      // get_ref throws unless the header is a text, so this may be read only after the config
      // stage has succeeded.
      step.facts["config header"] =
          fmt::format("{} bytes", input.headers["config"].get_ref<const std::string&>().size());
      step.facts["variables"] = ToOrdered(input.variables);
      step.facts["project"] = input.projectId;
      step.facts["settings"] = ToOrdered(input.settings);
    } else if (stage == flow::kStageTemplates) {
      // The same member was shown as "settings" after the config stage; by now it holds the
      // converted strings.
      step.facts["converted"] = ToOrdered(state_.input.settings);
    } else if (stage == bll::kStageSettings) {
      step.facts["table"] = model::entity::ToJSON(state_.settings.Table);
      step.facts["selectType"] = state_.settings.SelectTyp;
      step.facts["selectOne"] = state_.settings.SelectOne;
      step.facts["query"] = ToOrdered(state_.settings.Query);
    } else if (stage == bll::kStageColumns) {
      step.facts["definition"] = ToOrdered(state_.definition);
      if (!related_.empty()) step.facts["related worksheets"] = std::move(related_);
      if (state_.columns.empty()) {
        step.facts["columns"] = "(none: no projection, only createTime and modifyTime are rewritten)";
      } else {
        step.facts["columns"] = ColumnFacts(state_.columns);
      }
    } else if (stage == bll::kStageEscapes) {
      // The settings keep their own query, so the text before the change can still be shown beside
      // the working query in the state.
      step.facts["before"] = ToOrdered(state_.settings.Query);
      step.facts["after \"@#$\" became \"$\""] = ToOrdered(query);
    } else if (stage == bll::kStageTimePhrases) {
      step.facts["now"] = timex::TimeText(state_.timeNow);
      if (!env_.zone.name.empty()) step.facts["zone"] = env_.zone.name;
      // An empty list means that no TimePhrase call came during the stage, so a sentence takes the
      // place of an empty array.
      if (phrases_.empty()) {
        step.facts["phrases"] = "(no condition of a date column, createTime or modifyTime)";
      } else {
        step.facts["phrases"] = std::move(phrases_);
      }
    } else if (stage == bll::kStageProjection) {
      if (state_.columns.empty()) {
        step.facts["project"] = "(none added: the worksheet has no columns; the settings' own is kept)";
      } else {
        step.facts["project"] = ToOrdered(query["project"]);
      }
    } else if (stage == bll::kStageRequest) {
      step.facts["records"] = state_.records;
      step.facts["result"] = ToOrdered(state_.result);
    }
  }

  // A worksheet given directly takes precedence over the read's outcome, which is then not shown;
  // otherwise the entry holds the name or the error.
  void RelatedRead(std::string_view id, const Status& read, std::string_view name) override {
    std::string shown = src_.worksheet ? "no: not read from a file"
                        : read         ? "name " + std::string(name)
                                       : "failed: " + read.error().Message();
    related_.push_back(json::Ordered{{"id", std::string(id)}, {"read", std::move(shown)}});
  }

  void TimePhrase(std::string_view where, std::string_view text, const json::Value* becomes) override {
    phrases_.push_back(PhraseFact(where, text, becomes));
  }

  // Every settings string's conversion.
  void StringStarted(std::string_view location, std::string_view text) override {
    // Opens the entry that the calls up to StringDone fill in through current(). The flag is
    // cleared so that an evaluation of the previous string does not count for this one.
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
    // A null result means that the path led to nothing, which differs from a reference whose value
    // is null.
    if (result != nullptr) {
      ref["value"] = ToOrdered(result->Value());
    } else {
      ref["found"] = "no";
    }
    if (source == flow::ReferenceSource::kKeptUnresolved) ++unresolved_;
    // The first access creates "references" as null, and push_back turns null into a list, so a
    // string without references has no such member.
    current()["references"].push_back(std::move(ref));
  }
  // A failed evaluation is noted but does not end the string: StringDone follows with its own
  // result, which decides whether the conversion failed.
  void Evaluated(std::string_view program, const Result<json::Value>& outcome, std::string_view route) override {
    evaluated_ = true;
    current()["program"] = std::string(program);
    current()["path"] = std::string(route);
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
    // Without an Evaluated call since StringStarted, the value came straight from the reference
    // and no program was run.
    if (!evaluated_) current()["evaluation"] = "none: the whole string is one reference";
    current()["value"] = ToOrdered(*value);
  }
  // Offline, the conversion is told to leave platform references in the text; those reported as
  // kept are counted for the note.
  bool KeepPlatformReferences() const override { return src_.offline; }

 private:
  // Valid only after StringStarted has added an entry, since back() needs a list that is not
  // empty.
  json::Ordered& current() { return strings_.back(); }

  Report& report_;
  const bll::TaskState& state_;
  const Sources& src_;
  const flow::JobEnv& env_;
  json::Ordered strings_ = json::Ordered::array();
  bool evaluated_ = false;
  int unresolved_ = 0;
  json::Ordered related_ = json::Ordered::array();
  json::Ordered phrases_ = json::Ordered::array();
};

// The job's stage list up to the records request, in the preview's environment; the request is
// shown instead of sent, or with `fetch` sent through the list's own stage.
class Road {
 public:
  // The recorder takes references to the report, state and environment, so those members are
  // declared before it and are built first. The environment in turn needs the recorder's address,
  // which is set in the body. As the members point at each other, a Road must stay where it was
  // built.
  Road(const Context& ctx, const service::gateway::Job& job, const Sources& sources, const RunEnv& run)
      : job_(job),
        src_(sources),
        state_(job, nullptr, {}, bll::TaskDeps{sources.redis, sources.mongo, sources.api, sources.engine,
                                               sources.worksheet ? &*sources.worksheet : nullptr}),
        env_{ctx, nullptr, run.debug, run.clock, run.zone},
        recorder_(report_, state_, sources, env_) {
    env_.observer = &recorder_;
  }

  // Can be used once per Road, because both ways out move the report away.
  Report Run() {
    const std::span<const flow::Stage<bll::TaskState>> stages = bll::kStages;
    // The empty start means from the first stage; the run stops before the request stage, so
    // nothing is sent yet.
    if (auto done = flow::RunStages(stages, state_, env_, {}, bll::kStageRequest); !done) {
      return Finish(done.error().error.Message());
    }
    recorder_.Add("query").facts["query"] = ToOrdered(state_.query);
    // Built and shown even when `fetch` is set, so a failed send still leaves the request in the
    // report.
    if (auto shown = flow::TaskStep([&] { return Request(); }); !shown) return Finish(shown.error().Message());
    if (src_.fetch) {
      // Resumes at the request stage with the same state, so the query sent is the one shown
      // above.
      if (auto done = flow::RunStages(stages, state_, env_, bll::kStageRequest, flow::kStageAnswer); !done) {
        return Finish(done.error().error.Message());
      }
    }

    Step& outcome = recorder_.Add("outcome");
    const json::Value& result = state_.result;
    if (!src_.fetch) {
      // Without a fetch there is no result to judge, so completion is stated as depending on the
      // reply.
      outcome.facts["completes"] = "when the table service answers the request above";
    } else if (result.is_object() && !result.empty()) {
      outcome.facts["completes"] = fmt::format("with the variable \"{}\" set to the result", job_.elementId);
    } else {
      outcome.facts["completes"] = "with the variables as received (an empty result adds nothing)";
    }
    report_.completes = true;
    return std::move(report_);
  }

 private:
  // Marks the step that was reached before adding "outcome"; the other order would put the mark on
  // the outcome. With no step yet, only the outcome is added.
  Report Finish(std::string message) {
    if (!report_.steps.empty()) report_.steps.back().failed = true;
    recorder_.Add("outcome").facts["fails with"] = message;
    report_.message = std::move(message);
    return std::move(report_);
  }

  // The records request as it would be sent, its secret hidden.
  Status Request() {
    Step& step = recorder_.Add("request");
    auto request = src_.api->FindExtQueryRequest(state_.settings.Table.Name, state_.query);
    if (!request) return std::unexpected(request.error());
    step.facts["method"] = request->Method;
    step.facts["url"] = request->Url.String();
    service::api::Headers headers = bll::HeaderMap(state_.input.projectId);
    // Passed only offline, in place of a token lookup. It does not reach the report, as the
    // Authorization line is then a fixed sentence.
    const service::api::AuthToken placeholder{"", 0, ""};
    auto prepared = src_.api->PrepareHeaders(env_.ctx, headers, src_.offline ? &placeholder : nullptr);
    if (!prepared) return std::unexpected(prepared.error());
    json::Ordered shown = json::Ordered::object();
    for (const auto& [name, value] : headers) {
      // Names are compared in canonical form, so the secret is recognised whatever the letter case
      // of the header's name.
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

  // The job and the sources belong to the caller and must live as long as the road.
  const service::gateway::Job& job_;
  const Sources& src_;
  Report report_;
  bll::TaskState state_;
  flow::JobEnv env_;
  Recorder recorder_;
};

// --- rendering ---

std::string Plain(const json::Ordered& v) {
  // A text is printed without quotes or escapes; other kinds are printed as JSON on one line.
  if (v.is_string()) return v.get<std::string>();
  auto text = json::Marshal(v);
  return text ? *text : v.dump();
}

// Columns of display: CJK and other wide characters count two.
size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the UTF-8 sequence, and three bytes or more count as wide:
    // "é" has two bytes and width 1, "表" has three bytes and width 2. A sequence cut short at the
    // end just ends the loop.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    width += len >= 3 ? 2 : 1;
    i += len;
  }
  return width;
}

// A small object of texts (headers, a range) reads better as lines of its own.
bool IsTextBlock(const json::Ordered& v) {
  // Nine members or more stay on one JSON line, and so does an empty object, which would otherwise
  // leave a bare label.
  if (!v.is_object() || v.empty() || v.size() > 8) return false;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) return false;
  }
  return true;
}

// Values whose JSON kind matters (a number 2 is not the text "2") are shown as JSON.
bool ShownAsJSON(std::string_view key) { return key == "value" || key == "result"; }

// An empty list is refused, so it is printed as [] beside its label.
bool IsBlockList(const json::Ordered& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const auto& item : v) {
    if (!item.is_object()) return false;
  }
  return true;
}

// Appends one line per plain fact and recurses for blocks, four columns deeper each time. The
// first pass finds the widest label, so the padding below cannot go negative. With labels "at" and
// "becomes" the width is 7: "at" gets 7 - 2 + 2 = 7 blanks and "becomes" gets 2, and both values
// start 9 columns after the indent.
void RenderObject(std::string& out, const json::Ordered& facts, size_t indent) {
  size_t width = 0;
  for (const auto& [key, value] : facts.items()) width = std::max(width, DisplayWidth(key));
  const std::string pad(indent, ' ');
  for (const auto& [key, value] : facts.items()) {
    if (IsBlockList(value)) {
      out += pad + key + "\n";
      for (const auto& item : value) {
        std::string block;
        // Rendered apart so the mark can overwrite padding. At indent 4 the item's lines start
        // with 8 blanks, and the mark takes columns 6 and 7, which leaves the labels aligned.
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
    // Under these two keys the text 2 prints as "2" with quotes and the number as 2; under other
    // keys a text is printed bare.
    const std::string shown = ShownAsJSON(key) && value.is_string() ? json::Marshal(value).value_or("") : Plain(value);
    out += pad + key + std::string(width - DisplayWidth(key) + 2, ' ') + shown + "\n";
  }
}

}  // namespace

Report Run(const Context& ctx, const service::gateway::Job& job, const Sources& sources, const RunEnv& run) {
  // The temporary Road lives until the end of this statement, and the report is moved out of it
  // before then.
  return Road(ctx, job, sources, run).Run();
}

Result<json::Value> ReadJSONFile(const std::string& path) {
  // Binary mode hands the bytes to the parser without newline translation.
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

// Takes the one job object out of the file, then copies its members into a gateway job. The two
// JSON members are required, the others optional; a wrong shape ends in an error that starts with
// the path.
Result<service::gateway::Job> ReadJobFile(const std::string& path) {
  auto file = ReadJSONFile(path);
  if (!file) return std::unexpected(file.error());
  const auto bad = [&](std::string what) {
    return Fail(fmt::format("{}: {}", path, what), service::errors::Code::kInvalidArgument);
  };
  json::Value value = std::move(*file);
  if (value.is_array()) {
    if (value.size() != 1) return bad(fmt::format("a list of {} jobs; give a file with one job", value.size()));
    // The element is copied out before the assignment replaces the list that holds it.
    value = json::Value(value[0]);
  }
  if (!value.is_object()) return bad("not a job object (customHeaders, variables)");

  service::gateway::Job job;
  job.type = bll::kJobType;
  // Stands unless the file gives a number under "retries".
  job.retries = 3;
  // A member the engine sends as a JSON text: given as the text, or as the value it holds.
  const auto text_of = [&](const char* name, std::string& out) -> Status {
    auto it = value.find(name);
    if (it == value.end()) return bad(fmt::format("no \"{}\"", name));
    if (it->is_string()) {
      // Taken as it stands: whether the text is valid JSON is not checked here, so a bad one is
      // left to the job's stages.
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
  // A missing name leaves the field empty, which the report shows as "(none)". A name of another
  // kind is an error, unlike "key" and "retries", which are passed over when they are not numbers.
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
    // The cast drops a fraction, so 2.9 gives 2 retries.
    job.retries = static_cast<int32_t>(it->get<double>());
  }
  return job;
}

std::string RenderText(const Report& report) {
  std::string out;
  for (const Step& step : report.steps) {
    // Compared by address, since two steps may carry the same name.
    const bool last = &step == &report.steps.back();
    // After a failure two steps get the cross: the one that failed, which also gets the arrow, and
    // the closing "outcome", which is not marked failed itself but is last in a report that does
    // not complete.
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

// Carries the same steps, notes and message as the text form, but facts keep their JSON kinds.
// Members come out in the order they are set here.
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
  // If marshalling fails, the library's own dump is used with the same indent of two.
  return (text ? *text : doc.dump(2)) + "\n";
}

}  // namespace rowlark::app::preview
