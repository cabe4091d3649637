// rowlark-preview lint seen from outside, on the small models in models/: which findings each
// file gives, that its verdict on a job agrees with the worker's (the preview's dry run), the
// three output forms, and the files and options it must refuse.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "service/util/json/json.h"
#include "support/env/temp_dir.h"
#include "support/process/process.h"

namespace {

using rowlark::testing::Process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = rowlark::service::json;

// The fallback to the working directory holds when the tests are started from the source root.
fs::path SourceDir() {
  const char* dir = std::getenv("ROWLARK_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::current_path();
}
fs::path Models() { return SourceDir() / "tests/app/preview/models"; }
std::string Model(const std::string& name) { return (Models() / name).string(); }
std::string Worksheets() { return (Models() / "worksheets").string(); }

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The line of the element with this id in a model file.
long LineOf(const std::string& file, const std::string& id) {
  std::istringstream in(ReadFile(file));
  std::string line;
  // Counts from 1, as editors do, and stops at the first match.
  for (long n = 1; std::getline(in, line); ++n) {
    // Both quotes are part of the search, so "far" does not match id="farther". A plain text
    // search gives line numbers that owe nothing to the XML parser under test, but it needs the id
    // on the line where the element starts.
    if (line.find("id=\"" + id + "\"") != std::string::npos) return n;
  }
  return -1;
}

// What one finished run left behind. A status of -1 means that no exit status was obtained, which
// no expected value in these tests equals.
struct LintRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The clock stands at a Wednesday, 2024-03-13 14:25:36 in Shanghai, and expected texts depend on
// it: "今天" starts at 2024-03-13 00:00:00 and "上周" at Monday 2024-03-04 00:00:00. The caller's
// arguments follow these options, so the command name stays first.
LintRun Lint(std::vector<std::string> args) {
  std::vector<std::string> all = {"lint", "--now", "2024-03-13 14:25:36", "--tz", "Asia/Shanghai"};
  all.insert(all.end(), args.begin(), args.end());
  Process p(Process::BinaryPath("rowlark-preview"), all);
  LintRun r;
  r.status = p.Wait(120s).value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// Adds the JSON format ahead of the caller's options and models. The exit status is handed out
// only when asked for, and unparsable output marks the test failed with both streams shown, then
// yields a null value.
json::Value LintJSON(std::vector<std::string> args, int* status = nullptr) {
  args.insert(args.begin(), {"--format", "json"});
  LintRun r = Lint(args);
  if (status != nullptr) *status = r.status;
  auto parsed = json::Unmarshal(r.out);
  EXPECT_TRUE(parsed.has_value()) << r.out << r.err;
  return parsed.value_or(json::Value());
}

// (severity, task, path) of every error and warning of a file's report.
using Key = std::tuple<std::string, std::string, std::string>;
// A multiset, so a finding reported twice under the same key differs from one reported once. It
// takes one entry of "files", not the whole report.
std::multiset<Key> Keys(const json::Value& file) {
  std::multiset<Key> keys;
  for (const auto& f : file["findings"]) {
    if (f["severity"] == "note") continue;
    keys.emplace(f["severity"], f["task"], f["path"]);
  }
  return keys;
}

// One indented line per key, so that a failed comparison can be read side by side.
std::string Show(const std::multiset<Key>& keys) {
  std::string s;
  for (const auto& [sev, task, path] : keys) s += "  " + sev + " " + task + " " + path + "\n";
  return s;
}

// The whole multiset is compared, so an unexpected finding fails a case just as a missing one
// does. Running the same model with and without definitions shows which verdicts depend on the
// columns: "orderTime.@#$gte" in badPhrases drops from error to warning when the column's type is
// unknown.
TEST(LintTest, EachModelGivesItsFindings) {
  struct Case {
    std::string file;
    bool worksheets;
    int status;
    std::multiset<Key> want;
  } cases[] = {
      {"orders.bpmn", true, 1,
       {{"error", "notJson", "config"},
        {"error", "noConfig", ""},
        {"error", "wrongKind", ""},
        {"warning", "unknownSelectType", "selectType"},
        {"error", "badOperator", "query.filter.amount.@#$gtt"},
        {"error", "badPhrases", "query.filter.createTime"},
        {"error", "badPhrases", "query.filter.orderTime.@#$gte"},
        {"error", "badReference", "query.filter.device"},
        {"warning", "badReference", "query.filter.status"},
        {"error", "unknownColumn", "query.filter.colour"},
        {"error", "unknownColumn", "query.sort.price"},
        {"error", "missingWorksheet", "table.id"},
        {"error", "dateAsScript", "query.filter.orderTime"},
        {"warning", "expressionHeader", ""},
        {"warning", "expressionType", ""}}},
      // Without definitions the worksheet and the keys go unchecked; the rest stands.
      {"orders.bpmn", false, 1,
       {{"error", "notJson", "config"},
        {"error", "noConfig", ""},
        {"error", "wrongKind", ""},
        {"warning", "unknownSelectType", "selectType"},
        {"error", "badOperator", "query.filter.amount.@#$gtt"},
        {"error", "badPhrases", "query.filter.createTime"},
        {"warning", "badPhrases", "query.filter.orderTime.@#$gte"},
        {"error", "badReference", "query.filter.device"},
        {"warning", "badReference", "query.filter.status"},
        {"error", "dateAsScript", "query.filter.orderTime"},
        {"warning", "expressionHeader", ""},
        {"warning", "expressionType", ""}}},
      {"nested.bpmn", true, 1,
       {{"error", "deepBad", "query.filter.@#$and.1.amount.@#$neq"}, {"error", "inEventSub", ""}}},
      // Each finding where the author wrote it, inside "$or" and "$and" too; a phrase where the task
      // resolves none, or one that becomes an operator's range, queries what was not meant.
      {"phrases.bpmn", true, 1,
       {{"error", "orPhrase", "query.filter.@#$or.0.createTime"},
        {"error", "orPhrase", "query.filter.@#$or.1.@#$and.0.orderTime"},
        {"error", "topAnd", "query.filter.@#$and.0.createTime"},
        {"error", "topAnd", "query.filter.@#$and.1.orderTime"},
        {"error", "rangeUnderOperator", "query.filter.orderTime.@#$gte"},
        {"error", "inList", "query.filter.createTime.@#$in.0"},
        {"warning", "neverCompiles", "query.filter.status"},
        {"warning", "neverCompiles", "query.filter.amount"},
        {"error", "emptyMember", "query.filter.status"}}},
      // Without definitions only createTime and modifyTime are surely dates.
      {"phrases.bpmn", false, 1,
       {{"error", "orPhrase", "query.filter.@#$or.0.createTime"},
        {"warning", "orPhrase", "query.filter.@#$or.1.@#$and.0.orderTime"},
        {"error", "topAnd", "query.filter.@#$and.0.createTime"},
        {"warning", "topAnd", "query.filter.@#$and.1.orderTime"},
        {"warning", "rangeUnderOperator", "query.filter.orderTime.@#$gte"},
        {"error", "inList", "query.filter.createTime.@#$in.0"},
        {"warning", "neverCompiles", "query.filter.status"},
        {"warning", "neverCompiles", "query.filter.amount"},
        {"error", "emptyMember", "query.filter.status"}}},
      {"no-task.bpmn", true, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    // Assignment replaces the vector, so the option has to be set before the model is appended.
    if (c.worksheets) args = {"--worksheets", Worksheets()};
    args.push_back(Model(c.file));
    int status = -1;
    json::Value report = LintJSON(args, &status);
    EXPECT_EQ(status, c.status) << c.file;
    // Guards the index into "files" on the next line.
    ASSERT_EQ(report["files"].size(), 1u);
    const auto got = Keys(report["files"][0]);
    EXPECT_EQ(got, c.want) << c.file << (c.worksheets ? " with" : " without") << " worksheets\ngot:\n"
                           << Show(got) << "want:\n" << Show(c.want);
  }
}

// Merges the tasks of both models into one map by id, so the final count holds only while ids
// differ between the two files.
TEST(LintTest, TasksAreFoundByNamespaceAtAnyDepthWithTheirLines) {
  json::Value report = LintJSON({"--worksheets", Worksheets(), Model("nested.bpmn"), Model("orders.bpmn")});
  std::map<std::string, json::Value> tasks;
  for (const auto& file : report["files"]) {
    for (const auto& t : file["tasks"]) tasks[t["id"].get<std::string>()] = t;
  }
  // The task under a prefix bound to another namespace is none; the other type's task neither.
  EXPECT_FALSE(tasks.contains("foreign"));
  EXPECT_FALSE(tasks.contains("otherTask"));
  // This element gets a warning in orders.bpmn but is not listed as a task, because its type is an
  // expression.
  EXPECT_FALSE(tasks.contains("expressionType"));
  for (const auto& [id, process] : std::map<std::string, std::string>{
           {"deepBad", "outer"}, {"inEventSub", "outer"}, {"secondGood", "second"}}) {
    // Stops here on a missing id, since indexing the map would insert an empty entry and disturb
    // the count below.
    ASSERT_TRUE(tasks.contains(id)) << id;
    EXPECT_EQ(tasks[id]["process"], process) << id;
    EXPECT_EQ(tasks[id]["line"].get<long>(), LineOf(Model("nested.bpmn"), id)) << id;
  }
  // Three tasks from nested.bpmn and twelve from orders.bpmn; the summary line in the text output
  // counts the same twelve.
  EXPECT_EQ(tasks.size(), 3u + 12u);
  for (const auto& file : report["files"]) {
    for (const auto& f : file["findings"]) {
      // Compares with a text search of the model, and covers findings on elements that are no
      // listed task, such as expressionType.
      EXPECT_EQ(f["line"].get<long>(), LineOf(file["file"].get<std::string>(), f["task"].get<std::string>()))
          << f["task"];
    }
  }
}

// Checks the wording and the failsJob flag, which the comparison by key leaves out. The two
// judgements are separate: badOperator is an error although its job completes, while noConfig is
// an error whose job fails.
TEST(LintTest, ReasonsSayWhatGoesWrong) {
  json::Value report =
      LintJSON({"--worksheets", Worksheets(), Model("orders.bpmn"), Model("nested.bpmn"), Model("phrases.bpmn")});
  std::map<std::string, std::string> reason;  // "task path" -> reason of its error or warning
  std::map<std::string, bool> fails;
  for (const auto& file : report["files"]) {
    for (const auto& f : file["findings"]) {
      // A finding on the task as a whole has an empty path, so its key ends in the space:
      // "noConfig ". With three models in one run, equal keys would overwrite each other and the
      // last reason would stay.
      const std::string key = f["task"].get<std::string>() + " " + f["path"].get<std::string>();
      if (f["severity"] != "note") {
        reason[key] = f["reason"];
        fails[key] = f["failsJob"];
      }
    }
  }
  // `says` is a part of the reason, not the whole. Where the job fails, it includes the worker's
  // own message after "the job fails: ".
  struct Case {
    const char* key;
    const char* says;
    bool failsJob;
  } cases[] = {
      {"noConfig ", "the job fails: 未找到配置字段", true},
      {"notJson config", "the job fails: 转换配置信息错误: ", true},
      {"wrongKind ", "the job fails: 处理结果错误: ", true},
      {"badReference query.filter.device", "the job fails: 变量替换错误: 替换变量数据错误: 查询数据库数据错误: 配置格式不正确", true},
      {"badOperator query.filter.amount.@#$gtt", "did you mean \"$gt\"", false},
      {"deepBad query.filter.@#$and.1.amount.@#$neq", "did you mean \"$ne\"", false},
      {"badPhrases query.filter.createTime", "\"本月\" is no time phrase", false},
      {"badPhrases query.filter.orderTime.@#$gte", "empty range", false},
      {"orPhrase query.filter.@#$or.0.createTime", "\"前3小时\" names no unit", false},
      {"topAnd query.filter.@#$and.0.createTime", "\"上周\" stands where the task resolves no time phrase", false},
      {"rangeUnderOperator query.filter.orderTime.@#$gte",
       "\"上周\" as the value of \"$gte\" becomes the range {\"$gte\": \"2024-03-04 00:00:00\"", false},
      {"neverCompiles query.filter.amount", "does not compile (SyntaxError", false},
      {"emptyMember query.filter.status", "the job fails: 变量替换错误: 替换变量数据错误: 变量值不存在", true},
      {"unknownColumn query.filter.colour", "(amount, device, orderTime, status)", false},
      {"missingWorksheet table.id", "no worksheet \"invoices\"", false},
      {"dateAsScript query.filter.orderTime", "becomes 2020, and the query compares that number", false},
      {"unknownSelectType selectType", "\"Newest\" is none of the values", false},
      {"expressionHeader ", "not statically checkable", false},
  };
  for (const auto& c : cases) {
    // Asserted before the lookup, because operator[] would add an empty reason for an unknown key.
    ASSERT_TRUE(reason.contains(c.key)) << c.key;
    EXPECT_NE(reason[c.key].find(c.says), std::string::npos) << c.key << ": " << reason[c.key];
    EXPECT_EQ(fails[c.key], c.failsJob) << c.key;
  }
}

// A model holding one worksheet task with these settings.
std::string OneTaskModel(const std::string& settings) {
  std::string value;
  // Escapes what would end or break a double-quoted attribute: {"a"} becomes {&quot;a&quot;}.
  // Going character by character keeps the ampersand of an added entity from being escaped again;
  // ">" is legal in an attribute and stays. A line break in the settings reaches the reader as a
  // space, which makes no difference between JSON tokens.
  for (char ch : settings) {
    switch (ch) {
      case '&': value += "&amp;"; break;
      case '<': value += "&lt;"; break;
      case '"': value += "&quot;"; break;
      default: value += ch;
    }
  }
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<bpmn:definitions xmlns:bpmn="http://www.omg.org/spec/BPMN/20100524/MODEL" xmlns:zeebe="http://camunda.org/schema/zeebe/1.0" id="d">
  <bpmn:process id="proc"><bpmn:serviceTask id="search" name="search"><bpmn:extensionElements>
    <zeebe:taskDefinition type="searchExTableRecord" />
    <zeebe:taskHeaders><zeebe:header key="config" value=")" +
         value + R"(" /></zeebe:taskHeaders>
  </bpmn:extensionElements></bpmn:serviceTask></bpmn:process>
</bpmn:definitions>
)";
}

// Expected verdicts are not written down here: each case goes to lint and to the worker's dry run,
// and the two must agree on whether the job fails and with what message. Both use the same clock,
// zone and orders definition.
TEST(LintTest, VerdictAgreesWithTheWorkerOnTheSameJob) {
  rowlark::testing::TempDir dir("rowlark-lint-");
  const std::string worksheet = (Models() / "worksheets/orders.json").string();
  // Only the worker's job carries these values; lint gets the model and the definitions. A case
  // added here should therefore succeed or fail for a reason that can be seen in the settings.
  const json::Value variables = {{"#project", "p1"}, {"count", 5}, {"wanted", "open"}, {"flag", true},
                                 {"tid", "orders"}, {"#$dev", {{"id", "a7"}, {"_tableName", "node"}}}};
  const std::string table = R"("table": {"id": "orders", "name": "orders"})";
  // Some of these complete and some fail in the worker. A new case needs no expected result, only
  // a model that OneTaskModel can hold.
  const std::string cases[] = {
      "{" + table + R"(, "selectType": "custom", "query": {"filter": {"status": "${wanted}", "orderTime": "今天",
          "@#$or": [{"amount": {"@#$gte": "${count}*2"}}], "createTime": "${#$time}"}, "limit": 10}})",
      "{" + table + R"(, "selectOne": "${flag}", "query": {"filter": {"device": "${#$dev.uid}"}}})",
      R"({"table": {"id": "${tid}", "name": "orders"}})",
      "{" + table + R"(, "query": {"filter": {"amount": {"@#$gtt": 1}}}})",  // wrong, yet the job completes
      "{" + table + R"(, "selectOne": "true"})",
      "{not json",
      "{" + table + R"(, "selectOne": "yes"})",
      "{" + table + R"(, "selectOne": 1})",
      "{" + table + R"(, "query": {"filter": {"device": "${#$dev}"}}})",  // the reference variable itself
      "{" + table + R"(, "query": {"filter": {"device": "${#$systemVariable}"}}})",
      "{" + table + R"(, "query": {"filter": {"device": "${#$dev.name}", "n": "'${#$dev.name}'.length"}}})",
      "{" + table + R"(, "query": {"filter": {"orderTime": "${#$timex}"}}})",
      "{" + table + R"(, "query": {"filter": {"a": "${x}-${#$systemVariable}"}}})",
      "{" + table + R"(, "query": [1]})",
      "{" + table + R"(, "query": {"filter": {"status": "${wanted.}"}}})",
  };
  // One lint run over a model per case; the worker's dry run per case.
  std::vector<std::string> models = {"--worksheets", Worksheets()};
  // The position matters: the report is read by the same index further down, so models have to be
  // added in the order of the cases.
  for (size_t i = 0; i < std::size(cases); ++i) {
    models.push_back(dir.Write("case" + std::to_string(i) + ".bpmn", OneTaskModel(cases[i])));
  }
  json::Value report = LintJSON(models);
  // Keeps the index into "files" in range and shows that no model was dropped or merged.
  ASSERT_EQ(report["files"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& settings = cases[i];
    json::Value job = {{"bpmnProcessId", "proc"}, {"elementId", "search"},
                       {"customHeaders", {{"config", settings}}}, {"variables", variables}};
    // The same file is written again for each case, which works because the worker is waited for
    // before the next round.
    const std::string job_file = dir.Write("job.json", *json::Marshal(job));
    Process worker(Process::BinaryPath("rowlark-preview"),
                   {"--job", job_file, "--offline", "--worksheet", worksheet, "--now", "2024-03-13 14:25:36", "--tz",
                    "Asia/Shanghai", "--format", "json"});
    const int worker_status = worker.Wait(60s).value_or(-1);
    // 0 means the job completes and 1 that it fails. Another status, -1 for no exit included, ends
    // the test, since there would be no dry-run result to read.
    ASSERT_TRUE(worker_status == 0 || worker_status == 1) << settings << worker.Stderr();
    const std::string message = json::Unmarshal(worker.Stdout()).value_or(json::Value())["message"].get<std::string>();

    // Collects just the findings that claim a failing job. Findings such as the unknown operator
    // "$gtt" are errors too, yet the worker completes that job.
    std::vector<std::string> failing;
    for (const auto& f : report["files"][i]["findings"]) {
      if (f["failsJob"].get<bool>()) failing.push_back(f["reason"]);
    }
    EXPECT_EQ(!failing.empty(), worker_status == 1) << settings << "\nworker: " << message;
    // The worker reports one message, so the first failing finding has to be that one, word for
    // word after the prefix. This makes the order of lint's findings part of what is tested.
    if (worker_status == 1 && !failing.empty()) {
      EXPECT_EQ(failing.front(), "the job fails: " + message) << settings;
    }
  }
}

// Takes orders.bpmn through the text form, with and without notes, and through JUnit, where a
// model without tasks goes along to show how an empty file is reported.
TEST(LintTest, TextAndJUnitOutputs) {
  LintRun text = Lint({"--worksheets", Worksheets(), Model("orders.bpmn")});
  EXPECT_EQ(text.status, 1);
  // The full shape of a line: path, line, severity, task id with its quoted name, setting path,
  // then the reason. Setting paths keep the "@#$" spelling of the model, while the reason shows
  // the operator as "$gtt".
  const std::string badOperator = Model("orders.bpmn") + ":" + std::to_string(LineOf(Model("orders.bpmn"), "badOperator")) +
                                  ": error: badOperator \"gtt\" query.filter.amount.@#$gtt: \"$gtt\" is no query operator "
                                  "(did you mean \"$gt\"?)\n";
  EXPECT_NE(text.out.find(badOperator), std::string::npos) << text.out;
  // The totals match the first case of EachModelGivesItsFindings: 11 errors, and 4 warnings from
  // unknownSelectType, badReference, expressionHeader and expressionType.
  EXPECT_NE(text.out.find("11 errors, 4 warnings in 12 tasks of 1 file\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find(": note: "), std::string::npos) << "notes only with --verbose";
  // Notes also show what a good phrase turns into: the day runs from its midnight to the next one.
  LintRun verbose = Lint({"--verbose", "--worksheets", Worksheets(), Model("orders.bpmn")});
  EXPECT_NE(verbose.out.find("good \"今天的订单\" query.filter.orderTime: \"今天\" resolves at 2024-03-13 14:25:36 to "
                             "2024-03-13 00:00:00 .. 2024-03-14 00:00:00"),
            std::string::npos)
      << verbose.out;

  LintRun junit = Lint({"--format", "junit", "--worksheets", Worksheets(), Model("orders.bpmn"), Model("no-task.bpmn")});
  EXPECT_EQ(junit.status, 1);
  // NONET keeps libxml2 from fetching anything over the network while it parses the report.
  xmlDocPtr doc = xmlReadMemory(junit.out.data(), static_cast<int>(junit.out.size()), "junit.xml", nullptr, XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr) << junit.out;
  const xmlNode* root = xmlDocGetRootElement(doc);
  ASSERT_STREQ(reinterpret_cast<const char*>(root->name), "testsuites");
  std::vector<std::map<std::string, std::string>> suites;
  std::map<std::string, std::string> failure_of;  // test case name -> failure message
  for (const xmlNode* s = root->children; s != nullptr; s = s->next) {
    // White space between elements shows up as text nodes among the children and has to be passed
    // over.
    if (s->type != XML_ELEMENT_NODE) continue;
    std::map<std::string, std::string> attrs;
    for (const char* a : {"name", "tests", "failures", "errors"}) {
      // xmlGetProp returns a new copy, or null if the attribute is absent; the map gets its own
      // string, "" for an absent one, before the copy is freed.
      xmlChar* v = xmlGetProp(s, reinterpret_cast<const xmlChar*>(a));
      attrs[a] = v != nullptr ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
    }
    suites.push_back(attrs);
    for (const xmlNode* c = s->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      xmlChar* name = xmlGetProp(c, reinterpret_cast<const xmlChar*>("name"));
      for (const xmlNode* f = c->children; f != nullptr; f = f->next) {
        if (f->type == XML_ELEMENT_NODE && std::string_view(reinterpret_cast<const char*>(f->name)) == "failure") {
          xmlChar* m = xmlGetProp(f, reinterpret_cast<const xmlChar*>("message"));
          // Both texts are copied into the map, so freeing them, and later the document, leaves
          // the collected values valid.
          failure_of[reinterpret_cast<const char*>(name)] = reinterpret_cast<const char*>(m);
          xmlFree(m);
        }
      }
      xmlFree(name);
    }
  }
  xmlFreeDoc(doc);
  ASSERT_EQ(suites.size(), 2u);
  // orders.bpmn: its 12 tasks and one case for the file (the expression-typed element).
  EXPECT_EQ(suites[0]["tests"], "13");
  // Nine tasks carry at least one error. The 11 errors fall on nine because badPhrases and
  // unknownColumn have two each; tasks with nothing but warnings, such as unknownSelectType, do
  // not count as failures.
  EXPECT_EQ(suites[0]["failures"], "9");
  // A file without a worksheet task still gives one test case, which passes, so it does not vanish
  // from the report.
  EXPECT_EQ(suites[1]["tests"], "1");
  EXPECT_EQ(suites[1]["failures"], "0");
  EXPECT_FALSE(failure_of.contains("good \"今天的订单\""));
  ASSERT_TRUE(failure_of.contains("badOperator \"gtt\""));
  // rfind with position 0 tests for a prefix. The message starts with the setting path, as the
  // task is already named by the test case.
  EXPECT_EQ(failure_of["badOperator \"gtt\""].rfind("query.filter.amount.@#$gtt: \"$gtt\" is no query operator", 0), 0u);
}

// Puts a valid definition beside one cut off in the middle, so that a single bad file must be
// enough to refuse the folder. The unnamed streams close at the end of their statements, so both
// files are complete before the path is returned.
std::string BadDefinitions(const rowlark::testing::TempDir& dir) {
  fs::create_directories(dir.path() / "defs");
  std::ofstream(dir.path() / "defs/orders.json") << ReadFile(Models() / "worksheets/orders.json");
  std::ofstream(dir.path() / "defs/broken.json") << "{\"_id\": ";
  return (dir.path() / "defs").string();
}

// Exit status 2 stands for input or usage that lint refuses, apart from 1, which means it read the
// models and found errors. Where a line number is expected, it is the line on which the document
// type declaration starts.
TEST(LintTest, UnreadableFilesAndBadUsage) {
  rowlark::testing::TempDir dir("rowlark-lint-");
  const std::string good = Model("no-task.bpmn");
  // From b to h each entity repeats the one before it sixteen times, so the single "&h;" stands
  // for 16 to the 6th, about 16.8 million, copies of the first text. Refusing the declaration
  // itself avoids expanding any of it.
  const std::string bomb = dir.Write("bomb.bpmn", R"(<?xml version="1.0"?>
<!DOCTYPE d [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
<!ENTITY e "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">
<!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">]>
<bpmn:definitions xmlns:bpmn="http://www.omg.org/spec/BPMN/20100524/MODEL" id="x">&h;</bpmn:definitions>
)");
  // Here the header's value would come from a file outside the model, if the entity were resolved.
  const std::string external = dir.Write("external.bpmn", R"(<?xml version="1.0"?>
<!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<bpmn:definitions xmlns:bpmn="http://www.omg.org/spec/BPMN/20100524/MODEL" xmlns:zeebe="http://camunda.org/schema/zeebe/1.0">
<bpmn:process id="p"><bpmn:serviceTask id="t"><bpmn:extensionElements><zeebe:taskDefinition type="searchExTableRecord" />
<zeebe:taskHeaders><zeebe:header key="config" value="&x;" /></zeebe:taskHeaders></bpmn:extensionElements></bpmn:serviceTask></bpmn:process>
</bpmn:definitions>
)");
  // Default attributes would give the task a type and a header its elements do not carry.
  const std::string defaults = dir.Write("defaults.bpmn", R"(<?xml version="1.0"?>
<!DOCTYPE bpmn:definitions [
<!ATTLIST zeebe:taskDefinition type CDATA "searchExTableRecord">
<!ATTLIST zeebe:header key CDATA "config" value CDATA "{&quot;table&quot;: {&quot;id&quot;: &quot;orders&quot;}}">]>
<bpmn:definitions xmlns:bpmn="http://www.omg.org/spec/BPMN/20100524/MODEL" xmlns:zeebe="http://camunda.org/schema/zeebe/1.0">
<bpmn:process id="p"><bpmn:serviceTask id="t"><bpmn:extensionElements><zeebe:taskDefinition />
<zeebe:taskHeaders><zeebe:header /></zeebe:taskHeaders></bpmn:extensionElements></bpmn:serviceTask></bpmn:process>
</bpmn:definitions>
)");
  // One entity read again by every attribute that names it (some megabytes once expanded).
  std::string many = "<?xml version=\"1.0\"?>\n<!DOCTYPE d [<!ENTITY e \"" + std::string(4000, 'x') + "\">]>\n" +
                     "<bpmn:definitions xmlns:bpmn=\"http://www.omg.org/spec/BPMN/20100524/MODEL\">";
  while (many.size() < 1400 * 1000) many += "<bpmn:task name=\"&e;&e;&e;&e;&e;&e;&e;&e;\"/>\n";
  // The loop stops near 1.4 MB at 45 bytes a line, so about 31,000 elements. Eight references of
  // 4000 characters make 32,000 characters per element, near 1 GB if all were expanded at once,
  // although no entity is nested in another.
  const std::string repeated = dir.Write("repeated.bpmn", many + "</bpmn:definitions>\n");
  // The files are written while this table is built, so they exist before the first run starts.
  struct Case {
    std::vector<std::string> args;
    const char* says;  // on standard error
  } cases[] = {
      {{Model("not-xml.bpmn"), good}, "not-xml.bpmn is not XML"},
      {{dir.Write("plain.xml", "<root/>")}, "is no BPMN 2.0 model"},
      {{(dir.path() / "absent.bpmn").string()}, "cannot read"},
      {{dir.path().string()}, "is a folder"},
      {{bomb}, "bomb.bpmn:2: a document type declaration (<!DOCTYPE>) is refused"},
      {{external}, "external.bpmn:2: a document type declaration (<!DOCTYPE>) is refused"},
      {{defaults}, "defaults.bpmn:2: a document type declaration (<!DOCTYPE>) is refused"},
      {{dir.Write("system.bpmn", "<!DOCTYPE definitions SYSTEM \"file:///etc/passwd\">\n<definitions/>")},
       "system.bpmn:1: a document type declaration"},
      {{dir.Write("bare.bpmn", "<?xml version=\"1.0\"?>\n\n<!DOCTYPE definitions>\n<definitions/>")},
       "bare.bpmn:3: a document type declaration"},
      {{repeated}, "repeated.bpmn:2: a document type declaration"},
      {{}, "give at least one MODEL.bpmn"},
      {{"--format", "xml", good}, "--format"},
      {{"--bogus", good}, "unknown option --bogus"},
      {{"--project", "p1", good}, "--project needs -c CONFIG"},
      {{"--worksheets", (dir.path() / "none").string(), good}, "is no folder"},
      {{"--worksheets", BadDefinitions(dir), good}, "broken.json is not JSON"},
      {{"--now", "soon", good}, "--now"},
  };
  for (const auto& c : cases) {
    LintRun r = Lint(c.args);
    // Also holds for the first case, where a readable model stands beside the unreadable one: one
    // refused file decides the status of the whole run.
    EXPECT_EQ(r.status, 2) << c.says << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // A refused declaration must not be followed by the parser's own messages. The test picks
    // these cases by the words in `says`, so a new one is included as soon as it quotes that
    // reason.
    if (std::string_view(c.says).find("document type") != std::string_view::npos) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line says why:\n" << r.err;
    }
  }
  // The readable file beside an unreadable one is still reported.
  LintRun both = Lint({Model("not-xml.bpmn"), good});
  EXPECT_NE(both.out.find("no-task.bpmn: no searchExTableRecord task"), std::string::npos) << both.out;
  // An external entity is never read into a header: the settings are the empty text, not the file.
  json::Value report = LintJSON({external});
  for (const auto& f : report["files"][0]["findings"]) {
    // /etc/passwd normally has an entry that starts with "root:", so finding this text in a reason
    // would show that the file's content had been read.
    EXPECT_EQ(f["reason"].get<std::string>().find("root:"), std::string::npos) << f["reason"];
  }
}

// A worksheet task with any id, name and settings, after `before` (lines ahead of it).
std::string ModelWith(const std::string& id, const std::string& name, const std::string& settings,
                      const std::string& before = "") {
  // Only the settings are escaped. The id, the name and `before` go in as they are, which lets a
  // caller write a character reference such as "&#10;" in the name and have the XML reader turn it
  // into a line break.
  std::string value;
  for (char ch : settings) {
    switch (ch) {
      case '&': value += "&amp;"; break;
      case '<': value += "&lt;"; break;
      case '"': value += "&quot;"; break;
      default: value += ch;
    }
  }
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<bpmn:definitions xmlns:bpmn="http://www.omg.org/spec/BPMN/20100524/MODEL" xmlns:zeebe="http://camunda.org/schema/zeebe/1.0" id="d">
)" + before + R"(  <bpmn:process id="proc"><bpmn:serviceTask id=")" + id + R"(" name=")" + name + R"("><bpmn:extensionElements>
    <zeebe:taskDefinition type="searchExTableRecord" />
    <zeebe:taskHeaders><zeebe:header key="config" value=")" + value + R"(" /></zeebe:taskHeaders>
  </bpmn:extensionElements></bpmn:serviceTask></bpmn:process>
</bpmn:definitions>
)";
}

// Names, keys and values from a model may hold line breaks, escape sequences and other control
// characters, a file name bytes that are no UTF-8: one finding stays one line, nothing reaches the
// terminal raw, and the JSON and JUnit reports stay well-formed.
TEST(LintTest, HostileTextCannotForgeOrBreakTheReports) {
  rowlark::testing::TempDir dir("rowlark-lint-");
  const std::string table = R"("table": {"id": "orders", "name": "orders"})";
  // Once parsed, the references become real line breaks. Printed raw, this name would add a line
  // that looks like another finding and one that looks like a clean summary.
  const std::string forged = "x&#10;forged.bpmn:1: error: forged&#13;&#10;0 errors, 0 warnings in 0 tasks of 1 file";
  const std::vector<std::string> models = {
      dir.Write("forge.bpmn", ModelWith("t1", forged, "{" + table + R"(, "selectType": "Newest"})")),
      dir.Write("escape.bpmn", ModelWith("t\u009b2J", "\u0085name\u202e",
                                         "{" + table + R"(, "selectType": "\u001b[2J\u001b]0;title\u0007",
          "query": {"filter": {"co\u0007l\u001bour\u0000": "red", "amount": {"@#$gtt\u0001": 1}}}})")),
      dir.Write("bad\xff\xfe name\x1b[31m.bpmn", ModelWith("t3", "t3", "{" + table + R"(, "selectType": "Newest"})")),
  };
  std::vector<std::string> args = {"--worksheets", Worksheets()};
  args.insert(args.end(), models.begin(), models.end());

  std::vector<std::string> jsonArgs = args;
  jsonArgs.insert(jsonArgs.begin(), {"--format", "json"});
  LintRun asJson = Lint(jsonArgs);
  EXPECT_EQ(asJson.status, 1) << asJson.err;
  auto report = json::Unmarshal(asJson.out);
  ASSERT_TRUE(report.has_value()) << asJson.out;
  size_t shown = 0;  // errors and warnings: a line each in the text form
  // Becomes true when a path still holds the bell, escape and NUL characters unchanged. The NUL is
  // appended to the expected string on its own because a plain literal would end there.
  bool rawKey = false;
  for (const auto& file : (*report)["files"]) {
    for (const auto& f : file["findings"]) {
      if (f["severity"] != "note") ++shown;
      // JSON carries the text as it is.
      if (f["path"] == std::string("query.filter.co\al\x1bour") + '\0') rawKey = true;
    }
  }
  EXPECT_TRUE(rawKey) << asJson.out;
  // Five at least: the unknown selectType in each of the three models, and the unknown column and
  // operator in escape.bpmn.
  EXPECT_GE(shown, 5u);

  LintRun text = Lint(args);
  EXPECT_EQ(text.status, 1);
  std::istringstream lines(text.out);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  // One line per error or warning plus the summary. A line break let through from a name or key
  // would make the count too high.
  ASSERT_EQ(all.size(), shown + 1) << text.out;
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    // A genuine line starts with the path of a model in this folder; the forged one would start
    // with "forged.bpmn".
    EXPECT_TRUE(all[i].starts_with(dir.path().string() + "/")) << all[i];
  }
  EXPECT_TRUE(all.back().ends_with(" in 3 tasks of 3 files")) << all.back();
  // Goes through the output byte by byte, so that a control character is caught wherever it
  // stands; the line feed is the one exception.
  for (size_t i = 0; i < text.out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text.out[i]);
    EXPECT_TRUE(c >= 0x20 || c == '\n') << "byte " << static_cast<int>(c) << " at " << i;
    EXPECT_NE(c, 0x7F);
    // In UTF-8 the C1 controls are C2 followed by 80 to 9F, so U+009B is C2 9B. The pair has to be
    // tested, because a byte such as 9B alone can be part of an ordinary Chinese character.
    if (c == 0xC2 && i + 1 < text.out.size()) {
      EXPECT_FALSE(static_cast<unsigned char>(text.out[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text.out[i + 1]) <= 0x9F)
          << "a C1 control at " << i;
    }
  }
  // Carriage return and line feed appear as visible escapes, and the "0 errors" of the forged
  // summary follows on the same line.
  EXPECT_NE(text.out.find("forged.bpmn:1: error: forged\\u000D\\u000A0 errors"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("bad\\xFF\\xFE name\\u001B[31m.bpmn:"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\\u001B[2J\\u001B]0;title\\u0007"), std::string::npos) << text.out;

  std::vector<std::string> junitArgs = args;
  junitArgs.insert(junitArgs.begin(), {"--format", "junit"});
  LintRun junit = Lint(junitArgs);
  EXPECT_EQ(junit.status, 1);
  // Parsing is the check itself: XML 1.0 allows neither NUL nor escape characters, so one copied
  // from a model would make the document malformed. The parser's messages are switched off, as the
  // null result already tells.
  xmlDocPtr doc = xmlReadMemory(junit.out.data(), static_cast<int>(junit.out.size()), "junit.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  EXPECT_NE(doc, nullptr) << junit.out;
  // xmlFreeDoc accepts null, so the test can go on to this line after a failed parse.
  xmlFreeDoc(doc);
}

// Lines are counted past the 65535 a tree node holds.
TEST(LintTest, FindingsPastLine70000HaveTheirLine) {
  rowlark::testing::TempDir dir("rowlark-lint-");
  const std::string before = std::string(70000, '\n') + "<!-- filler -->\n";
  const std::string model = dir.Write(
      "long.bpmn", ModelWith("far", "far", R"({"table": {"id": "orders", "name": "orders"}, "selectType": "Newest"})",
                             before));
  json::Value report = LintJSON({"--worksheets", Worksheets(), model});
  const long line = LineOf(model, "far");
  // Checks the setup: without it, a filler that had become too short would let the test pass
  // without reaching the limit.
  ASSERT_GT(line, 70000);
  ASSERT_EQ(report["files"][0]["tasks"].size(), 1u);
  EXPECT_EQ(report["files"][0]["tasks"][0]["line"].get<long>(), line);
  // The loop below proves nothing on an empty list; the selectType "Newest" is there to give a
  // finding.
  ASSERT_FALSE(report["files"][0]["findings"].empty());
  for (const auto& f : report["files"][0]["findings"]) EXPECT_EQ(f["line"].get<long>(), line) << f["reason"];
}

// Takes the settings a template offers by default, puts them into a model and expects lint to have
// no complaint.
TEST(LintTest, TheModelerTemplatesDefaultSettingsAreClean) {
  rowlark::testing::TempDir dir("rowlark-lint-");
  // Each entry of the folder is read as a template, so a file there that is not JSON fails the
  // test.
  for (const auto& entry : fs::directory_iterator(SourceDir() / "deploy/modeler")) {
    auto tmpl = json::Unmarshal(ReadFile(entry.path()));
    ASSERT_TRUE(tmpl.has_value()) << entry.path();
    std::string settings;
    for (const auto& p : (*tmpl)["properties"]) {
      // Picks the property bound to the task header "config", the header lint reads the settings
      // from. If several matched, the last would be used.
      if (p["binding"]["type"] == "zeebe:taskHeader" && p["binding"]["key"] == "config") settings = p["value"];
    }
    // A template without such a property would otherwise be linted with empty settings, and the
    // failure would not say why.
    ASSERT_FALSE(settings.empty()) << entry.path();
    int status = -1;
    json::Value report =
        LintJSON({"--worksheets", Worksheets(), dir.Write("template.bpmn", OneTaskModel(settings))}, &status);
    EXPECT_EQ(status, 0) << entry.path();
    // Looks for warnings as well as errors; notes are left out by Keys() and may appear.
    EXPECT_EQ(Keys(report["files"][0]).size(), 0u) << Show(Keys(report["files"][0]));
  }
}

}  // namespace
