/*
 * Pins down the exact bytes the logger writes in its text and JSON forms, and how it treats
 * clashing names, broken UTF-8, over-long lines, levels and failed writes. Levelled lines go to
 * the fixture's file and are read back with Read(), while plain and debug lines are captured from
 * standard error and standard output. Logger settings outlast a single test, so one that the
 * fixture does not reset has to be put back by the test that changes it.
 */
#include "service/logger/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "service/logger/logger_fixture.h"
#include "service/util/json/json.h"

namespace logger = rowlark::service::logger;
using rowlark::service::Context;

namespace {

using rowlark::testing::LoggerTest;

TEST_F(LoggerTest, TextFormQuotesWhatIsNotPlain) {
  auto root = logger::WithTagContext(Context::Background(), "__main__");
  logger::WithContext(root).Infof("服务启动，进程号：{}", 42);
  // Punctuation such as - . _ / @ ^ + leaves a value bare, while the spaces, quotes, line feeds
  // and Chinese text in the other messages here force quotes.
  logger::WithContext(root).Entry::WithField("plain", "a-b.c_d/e@f^g+h").Errorf("x");
  // Logged without a context, so the line has no tag or version. The trailing line feed is written
  // as \n inside the quotes, which keeps the record on one line.
  logger::Warnf("say \"hi\"\n");
  // A field named like a built-in key is renamed, here to fields.level, so the real level
  // survives. An empty message drops the msg key altogether.
  logger::WithContext(root).WithField("level", "clash").Info("");
  EXPECT_EQ(Read(),
            "time=\"2024-03-13T14:25:36+08:00\" level=info msg=\"服务启动，进程号：42\" tag=__main__ version=v3.0.22\n"
            "time=\"2024-03-13T14:25:36+08:00\" level=error msg=x plain=a-b.c_d/e@f^g+h tag=__main__ version=v3.0.22\n"
            "time=\"2024-03-13T14:25:36+08:00\" level=warning msg=\"say \\\"hi\\\"\\n\"\n"
            "time=\"2024-03-13T14:25:36+08:00\" level=info fields.level=clash tag=__main__ version=v3.0.22\n");
}

TEST_F(LoggerTest, JsonFormHasSortedKeysAndEscapes) {
  logger::SetFormatter("json");
  auto root = logger::WithTagContext(Context::Background(), "__main__");
  logger::WithContext(root).Infof("a<b & {}", "c");
  // The renamed key is sorted under its new name, so fields.msg comes before level.
  logger::WithContext(root).WithField("msg", "clash").Info("m");
  EXPECT_EQ(Read(),
            "{\"level\":\"info\",\"msg\":\"a\\u003cb \\u0026 c\",\"tag\":\"__main__\",\"time\":\"2024-03-13T14:25:36+08:00\","
            "\"version\":\"v3.0.22\"}\n"
            "{\"fields.msg\":\"clash\",\"level\":\"info\",\"msg\":\"m\",\"tag\":\"__main__\",\"time\":\"2024-03-13T14:25:36+08:00\","
            "\"version\":\"v3.0.22\"}\n");
}

TEST_F(LoggerTest, TextFormEscapesInvalidUtf8) {
  // The three-byte character stays as it is, but bytes that form no complete character are escaped
  // one by one: \xc3 is followed by "(" rather than a continuation byte, so only \xc3 is escaped,
  // and \xe4\xb8 lacks its third byte.
  logger::Entry().WithField("v", "ok \xe4\xb8\x8a bad \xff\xe4\xb8 end").Errorf("\xc3(");
  EXPECT_EQ(Read(), "time=\"2024-03-13T14:25:36+08:00\" level=error msg=\"\\xc3(\" "
                    "v=\"ok \xe4\xb8\x8a bad \\xff\\xe4\\xb8 end\"\n");
}

TEST_F(LoggerTest, LongLinesAreCutWithAMarker) {
  struct Case {
    const char* format;
    size_t msg_bytes, field_bytes;
  } cases[] = {{"json", 200000, 10}, {"text", 10, 300000}, {"json", 40000, 40000}, {"text", 70000, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.msg_bytes) + "/" + std::to_string(c.field_bytes));
    // Gives this case an empty file. SetUp also selects the text form again, so the case's format
    // must be set after it.
    TearDown();
    SetUp();
    logger::SetFormatter(c.format);
    // "<" is escaped to six bytes in JSON and "é" is two: the cut must count written bytes and
    // keep characters whole.
    std::string msg(c.msg_bytes, 'm'), field;
    // The field ends up shorter than field_bytes: 40000 gives 20000 rounds, half of two bytes and
    // half of one, so 30000 bytes, which JSON escaping turns into 80000 written ones.
    for (size_t i = 0; i < c.field_bytes / 2; ++i) field += i % 2 ? "<" : "\xc3\xa9";
    logger::Entry().WithField("big", field).Errorf("{}", msg);
    const std::string line = Read();
    EXPECT_LE(line.size(), static_cast<size_t>(logger::kDefaultMaxLineBytes) + 1);  // + line feed
    EXPECT_NE(line.find("... (truncated, "), std::string::npos);
    if (std::string(c.format) == "json") {
      auto v = rowlark::service::json::Unmarshal(line);
      ASSERT_TRUE(v.has_value()) << "a cut JSON line is still an object";
      // What was kept plus what the marker says was left out is the whole text.
      for (const auto& [key, whole] : {std::pair<const char*, size_t>{"msg", msg.size()}, {"big", field.size()}}) {
        // Unmarshal has undone the escapes, so the sum below counts bytes of the original text,
        // not of the written line.
        const std::string got = (*v)[key].get<std::string>();
        const size_t at = got.find("... (truncated, ");
        // A value without the marker was not cut, as can happen to the shorter of the two, so
        // there is nothing to add up.
        if (at == std::string::npos) continue;
        // The marker's opening is 16 bytes long, so stoul starts at the number and stops after its
        // digits. Its position equals the bytes kept: a marker at 1000 in a 200000-byte message
        // must report 199000.
        EXPECT_EQ(at + std::stoul(got.substr(at + 16)), whole) << key;
        EXPECT_EQ(got.find("\xEF\xBF\xBD"), std::string::npos) << "a character was split";
      }
    }
  }
  TearDown();
  SetUp();
  logger::SetMaxLineBytes(0);
  logger::Errorf("{}", std::string(100000, 'x'));
  EXPECT_GT(Read().size(), 100000u) << "0 means no limit";
  // Neither SetUp nor TearDown touches the cap, so without this later tests in the same process
  // would run with no limit.
  logger::SetMaxLineBytes(logger::kDefaultMaxLineBytes);
}

// The plain process logger and the debug lines on standard output obey the same cap as the
// levelled lines: the format's own words stay, the longest texts put into it are cut.
TEST_F(LoggerTest, PlainAndDebugLinesObeyTheOneCap) {
  const std::string vars = "{\"a\":\"" + std::string(300 * 1024, 'v') + "\"}";
  struct Case {
    const char* what;
    bool stdout_line;
    std::function<void()> write;
    std::string before, after;  // the line around the text that is cut
    // In the typed case 3.14159 prints as 0003.142, which with the space after it makes the 9
    // bytes added to vars; "cause: " accounts for the 7 in the plain line.
    size_t whole;               // bytes of that text
  } cases[] = {
      {"job line", false,
       [&] {
         // Doubled braces print as single ones. Only vars is long enough to be cut, so the words
         // and short values around it must come through whole.
         logger::Printf("job: {{Key:{} Type:{} Variables:{} TenantId:{}}} \n", 7, "t", vars, "ten");
       },
       "2024/03/13 14:25:36 job: {Key:7 Type:t Variables:", " TenantId:ten} \n", vars.size()},
      {"plain line", false, [&] { logger::PrintLine("cause: " + vars); },
       "2024/03/13 14:25:36 ", "\n", 7 + vars.size()},
      {"query line", true, [&] { logger::Outf("queryMap: {}\n", vars); }, "queryMap: ", "\n",
       vars.size()},
      {"debug words", true,
       [&] { logger::WritePlain(logger::Stream::kStdout, "{} {} {}\n", {"val:", vars, "end"}); },
       "val: ", " end\n", vars.size()},
      // Specifications a text cannot take: the whole message is the one text.
      {"typed format", false, [&] { logger::Printf("{:08.3f} {}", 3.14159, vars); },
       "2024/03/13 14:25:36 ", "\n", 9 + vars.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Capturing has to begin before the write, on the stream this case uses.
    c.stdout_line ? ::testing::internal::CaptureStdout() : ::testing::internal::CaptureStderr();
    c.write();
    const std::string line = c.stdout_line ? ::testing::internal::GetCapturedStdout()
                                           : ::testing::internal::GetCapturedStderr();
    EXPECT_LE(line.size(), static_cast<size_t>(logger::kDefaultMaxLineBytes));
    // Guards against cutting too much: the line must come within 200 bytes of the cap.
    EXPECT_GT(line.size(), static_cast<size_t>(logger::kDefaultMaxLineBytes) - 200);
    EXPECT_TRUE(line.starts_with(c.before)) << line.substr(0, 80);
    EXPECT_TRUE(line.ends_with(" bytes)" + c.after))
        << line.substr(line.size() - std::min<size_t>(line.size(), 80));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // What was kept plus what the marker says was left out is the whole text.
    const size_t at = line.find("... (truncated, ");
    ASSERT_NE(at, std::string::npos);
    // Subtracting the words before the text leaves the number of its bytes that were kept.
    EXPECT_EQ(at - c.before.size() + std::stoul(line.substr(at + 16)), c.whole);
  }

  // A smaller cap, and none.
  logger::SetMaxLineBytes(300);
  ::testing::internal::CaptureStderr();
  logger::Printf("handleJob: {} \n", vars);
  // The 300 bytes include the timestamp, the marker and the line feed.
  EXPECT_LE(::testing::internal::GetCapturedStderr().size(), 300u);
  logger::SetMaxLineBytes(0);
  ::testing::internal::CaptureStdout();
  logger::Outf("queryMap: {}\n", vars);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "queryMap: " + vars + "\n");
  logger::SetMaxLineBytes(logger::kDefaultMaxLineBytes);
  // Short lines are written as they are.
  ::testing::internal::CaptureStderr();
  logger::Printf("handleJob: {} \n", "c");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "2024/03/13 14:25:36 handleJob: c \n");
}

TEST_F(LoggerTest, UpperCaseJsonSelectsTextForm) {
  // Format names are case-sensitive, so "JSON" is not taken as "json" and the text form is used.
  logger::SetFormatter("JSON");
  logger::Errorf("e");
  EXPECT_EQ(Read(), "time=\"2024-03-13T14:25:36+08:00\" level=error msg=e\n");
}

TEST_F(LoggerTest, LevelFilters) {
  struct Case {
    int64_t level;
    const char* want;
  } cases[] = {
      {0, ""},
      {2, "E"},
      {4, "EWI"},
      {99, "EWIDT"},
  };
  // The rounds share one file, so their output adds up: nothing, then E, EWI and EWIDT, which
  // gives EEWIEWIDT. Level 99 is above the highest level and lets everything through.
  for (const auto& c : cases) {
    logger::SetLevel(c.level);
    logger::Errorf("E");
    logger::Warnf("W");
    logger::Infof("I");
    logger::Debugf("D");
    logger::Tracef("T");
  }
  std::string got;
  std::istringstream lines(Read());
  // With no context or fields, msg is the last key, so whatever follows the last "=" is the
  // message letter.
  for (std::string line; std::getline(lines, line);) got += line.substr(line.rfind('=') + 1);
  EXPECT_EQ(got, "EEWIEWIDT");
}

TEST_F(LoggerTest, ContextFieldsSkipEmptyValues) {
  auto ctx = logger::WithTraceIDContext(Context::Background(), "t1");
  ctx = logger::WithUserIDContext(ctx, "");
  // Stored directly under the key because an int is wanted where the logger looks for a string
  // tag.
  ctx = ctx.WithValue("\x01logger.tag", 5);  // wrong type counts as absent
  auto fields = logger::WithContext(ctx).fields();
  // Must stop the test on failure, since the lines below index both elements. The empty user ID
  // and the mistyped tag add no field.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"version", "v3.0.22"}));
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"trace_id", "t1"}));
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardError) {
  // On Linux /dev/full opens normally but fails writes with "no space left on device", so the
  // error arises while logging, not while opening.
  logger::SetOutput(logger::Output::kFile, std::fopen("/dev/full", "w"));
  testing::internal::CaptureStderr();
  logger::Errorf("lost");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to write to log, no space left on device\n");
}

}  // namespace
