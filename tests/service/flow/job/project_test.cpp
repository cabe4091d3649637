#include "service/flow/job/project.h"

#include <gtest/gtest.h>

#include <string>

namespace rowlark::service::flow {
namespace {

// The id of a job whose variables are `variables`, or its failure message.
std::string IdOf(const std::string& variables) {
  auto decoded = json::Unmarshal(variables);
  if (!decoded) return "unreadable: " + decoded.error().Message();
  auto id = ProjectId((*decoded)["#project"], variables);
  return id ? *id : "refused: " + id.error().Message();
}

TEST(ProjectId, OneTextFormWholeNumbersKeepTheirDigits) {
  struct Case {
    std::string member;  // the JSON text of "#project"
    std::string want;
  } cases[] = {
      {R"("p-ord")", "p-ord"},
      {R"("项目一")", "项目一"},
      {"42", "42"},
      {"-7", "-7"},
      {"-0", "-0"},
      {"9007199254740993", "9007199254740993"},
      {"1234567890123456789", "1234567890123456789"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      // Not written as digits only: the writer's form, as the records request has always carried.
      {"1e21", "1e+21"},
      {"1E21", "1e+21"},
      {"1e-7", "1e-7"},
      {"1.0", "1"},
      {"1e3", "1000"},
      {"1.2345e22",
       "refused: 项目ID无效: \"1.2345e+22\" holds \".\", which a database name cannot hold"},
      // Written otherwise, a whole number the writer cannot keep is refused, not rounded.
      {"12345678901234567890.0",
       "refused: 项目ID无效: the number \"12345678901234567890.0\" would become "
       "12345678901234567000, "
       "another number"},
      {"1234567890123456789e0",
       "refused: 项目ID无效: the number \"1234567890123456789e0\" would become "
       "1234567890123456800, "
       "another number"},
      {"1e-400", "refused: 项目ID无效: the number \"1e-400\" would become 0, another number"},
      {"true", "true"},
      {"null", "refused: 项目ID变量为空"},
      {R"("")", "refused: 项目ID变量为空"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        IdOf(R"({"a":[1e21,{"#project":5}],"#project":)" + c.member + R"(,"z":{"#project":6}})"),
        c.want)
        << c.member;
  }
}

// The decoded object keeps the last of two members of one name; so does the id.
TEST(ProjectId, TheLastMemberOfTheNameCounts) {
  EXPECT_EQ(IdOf(R"({"#project":1e21,"#project":1234567890123456789})"), "1234567890123456789");
  EXPECT_EQ(IdOf(R"({"#project":1234567890123456789,"#project":1e21})"), "1e+21");
  EXPECT_EQ(IdOf(R"({"#project":1234567890123456789,"#project":"p"})"), "p");
  EXPECT_EQ(IdOf(R"({"\u0023project":1234567890123456789})"), "1234567890123456789");
}

TEST(ProjectId, IdsThatCannotNameOneProjectWholeAreRefused) {
  const std::string longest(kMaxProjectIdBytes, 'a');
  struct Case {
    std::string id;
    std::string want;  // "" when accepted
  } cases[] = {
      {"p-ten2", ""},
      {longest, ""},
      {"P-TEN2", ""},  // another project than p-ten2 in every store (see the README's note)
      {"p_ten+2~!@#%^&()[]{},;='`", ""},
      {"Admin2", ""},
      {"basetoken", ""},
      {std::string("p-ten2\0x", 8), "项目ID无效: a control character (U+0000) at byte 6"},
      {"\tp", "项目ID无效: a control character (U+0009) at byte 0"},
      {"p\n", "项目ID无效: a control character (U+000A) at byte 1"},
      {"p\x7f", "项目ID无效: a control character (U+007F) at byte 1"},
      {"p\u0085", "项目ID无效: a control character (U+0085) at byte 1"},
      {"p\xff", "项目ID无效: not valid UTF-8 at byte 1"},
      // The control character is named before the length, and the id is not shown.
      {std::string(100, 'a') + '\0', "项目ID无效: a control character (U+0000) at byte 100"},
      {longest + "a", "项目ID无效: 64 bytes long, more than the 63 a project id may have"},
      {"p-ten2/", R"(项目ID无效: "p-ten2/" holds "/", which a database name cannot hold)"},
      {" p-ten2", R"(项目ID无效: " p-ten2" holds " ", which a database name cannot hold)"},
      {"p-ten2 ", R"(项目ID无效: "p-ten2 " holds " ", which a database name cannot hold)"},
      {"a\\b", R"(项目ID无效: "a\b" holds "\", which a database name cannot hold)"},
      {"a.b", R"(项目ID无效: "a.b" holds ".", which a database name cannot hold)"},
      {"$p", R"(项目ID无效: "$p" holds "$", which a database name cannot hold)"},
      {"p*", R"(项目ID无效: "p*" holds "*", which a database name cannot hold)"},
      {"a:b", R"(项目ID无效: "a:b" holds ":", which a database name cannot hold)"},
      {"a|b?", R"(项目ID无效: "a|b?" holds "|", which a database name cannot hold)"},
      {"<p>", R"(项目ID无效: "<p>" holds "<", which a database name cannot hold)"},
      {"admin", R"(项目ID无效: "admin" names a database of the store's own)"},
      {"Local", R"(项目ID无效: "Local" names a database of the store's own)"},
      {"CONFIG", R"(项目ID无效: "CONFIG" names a database of the store's own)"},
      {"baseToken", R"(项目ID无效: "baseToken" is the field of the platform-wide token)"},
      {"", "项目ID变量为空"},
  };
  for (const auto& c : cases) {
    Status checked = CheckProjectId(c.id);
    EXPECT_EQ(checked ? "" : checked.error().Message(), c.want) << c.id;
    if (!checked) {
      EXPECT_EQ(checked.error().code(), errors::Code::kInvalidArgument) << c.id;
    }
  }
}

}  // namespace
}  // namespace rowlark::service::flow
