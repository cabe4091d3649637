// The data-access object against the MongoDB-protocol test server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/model/model.h"
#include "service/stores/mongodb/bson.h"
#include "service/stores/mongodb/pipeline/test_db.h"

namespace rowlark::app::model {
namespace {

using testing_db::J;

class QueryExtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = testing_db::TestClient();
    // A fatal failure in SetUp keeps the test body from running, and returning here keeps the next
    // line from dereferencing a null client.
    ASSERT_NE(client, nullptr);
    db_ = testing_db::FreshDatabase(*client);
    dao_ = NewQueryExt(client, nullptr);
  }

  // The stored documents of "report", "_id" as stored.
  std::vector<json::Value> Stored(std::string_view collection = kReportCollection) {
    // Reads through DB, not through the object's own Query, which hands "_id" back as "id".
    auto docs = dao_->DB->Find(ctx_, db_, collection, json::Value::object());
    EXPECT_TRUE(docs.has_value()) << docs.error().Message();
    return docs ? *docs : std::vector<json::Value>{};
  }

  struct CheckCase {
    const char* document;
    const char* editing;  // id of the record being edited; empty for a new record
    const char* error;    // empty: accepted
  };
  using Check = Status (QueryExt::*)(const Context&, std::string_view, const json::Value&,
                                     std::string_view) const;
  // Taking the check as a member pointer lets CheckName and CheckID share one loop. A check that
  // wrongly accepts a document ends the loop, so the cases after it do not run.
  template <size_t N>
  void ExpectChecks(Check check, const CheckCase (&cases)[N]) {
    for (const auto& c : cases) {
      // shared_ptr has no ->* operator, hence the explicit dereference.
      auto checked = ((*dao_).*check)(ctx_, db_, J(c.document), c.editing);
      if (*c.error == '\0') {
        EXPECT_TRUE(checked.has_value()) << c.document << " " << checked.error().Message();
      } else {
        ASSERT_FALSE(checked.has_value()) << c.document << " editing " << c.editing;
        EXPECT_EQ(checked.error().Message(), c.error);
      }
    }
  }

  Context ctx_ = Context::Background();
  std::string db_;
  std::shared_ptr<QueryExt> dao_;
};

TEST_F(QueryExtTest, CreateGivesObjectIDText) {
  ASSERT_TRUE(dao_->Create(ctx_, db_, J(R"({"name":"r1"})")).has_value());
  auto docs = Stored();
  ASSERT_EQ(docs.size(), 1u);
  ASSERT_TRUE(docs[0]["_id"].is_string()) << docs[0];
  // The document brought no id, so one is made for it and stored as hex text, not as an ObjectID
  // value.
  EXPECT_TRUE(mongodb::IsObjectIDHex(docs[0]["_id"].get<std::string>())) << docs[0];
  EXPECT_EQ(docs[0]["name"], "r1");
}

TEST_F(QueryExtTest, CreateWithIDStoresItAsUnderscoreID) {
  ASSERT_TRUE(dao_->Create(ctx_, {db_, "other"}, J(R"({"id":"given","name":"r"})")).has_value());
  EXPECT_EQ(json::Value(Stored("other")), J(R"([{"_id":"given","name":"r"}])"));
  // "_id" is unique within a collection, so the second insert fails even though it carries no
  // name.
  auto again = dao_->Create(ctx_, {db_, "other"}, J(R"({"id":"given"})"));
  EXPECT_FALSE(again.has_value()) << "a second record with the same id";
}

TEST_F(QueryExtTest, CheckName) {
  ASSERT_TRUE(dao_->Create(ctx_, db_, J(R"({"id":"r1","name":"Daily"})")).has_value());
  ASSERT_TRUE(dao_->Create(ctx_, db_, J(R"({"id":"r2","name":"Weekly"})")).has_value());
  // Both records exist before the checks run. "Daily" belongs to r1: a new record is refused, r1
  // itself may keep the name, and r2 is refused with a different message.
  const CheckCase cases[] = {
      {R"({"name":"Daily"})", "", "名称Daily已被占用"},
      {R"({"name":"Daily"})", "r1", ""},
      {R"({"name":"Daily"})", "r2", "查询工作表记录名称Daily已被占用"},
      {R"({"name":"Monthly"})", "", ""},
      {R"({"title":"no name"})", "", ""},
      // An operator object is compared as a value, not run as a condition.
      {R"({"name":{"$ne":"x"}})", "", ""},
  };
  ExpectChecks(&QueryExt::CheckName, cases);
}

TEST_F(QueryExtTest, CheckID) {
  ASSERT_TRUE(dao_->Create(ctx_, db_, J(R"({"id":"r1","name":"a"})")).has_value());
  ASSERT_TRUE(dao_->Create(ctx_, db_, J(R"({"id":"r2","name":"b"})")).has_value());
  // Unlike names, a taken id gives the same message for a new record and for an edited one. The
  // last case has no id, so it passes although r1 holds the name "a".
  const CheckCase cases[] = {
      {R"({"id":"r1"})", "", "编号r1已被占用"},
      {R"({"id":"r1"})", "r2", "编号r1已被占用"},
      {R"({"id":"r1"})", "r1", ""},
      {R"({"id":"r9"})", "", ""},
      {R"({"name":"a"})", "r2", ""},
  };
  ExpectChecks(&QueryExt::CheckID, cases);
}

TEST_F(QueryExtTest, CheckFoundIDMustBeText) {
  // Saving without conversion keeps 7 a number. The name is then found on a record whose id cannot
  // be compared with the text "r1", and the check reports that instead of calling the name taken.
  auto saved = dao_->SaveManyWithoutConvert(ctx_, {db_, kReportCollection},
                                            J(R"([{"_id":7,"name":"numbered"}])"));
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  auto checked = dao_->CheckName(ctx_, db_, J(R"({"name":"numbered"})"), "r1");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().Message(), kErrFoundIDType);
}

TEST_F(QueryExtTest, FindPipelineHandler) {
  auto saved = dao_->SaveManyWithoutConvert(ctx_, {db_, "handlers"}, J(R"([
      {"_id":"h1","handlerName":"mail","event":"alarm","settings":{"to":"ops"},"type":"email"},
      {"_id":"h2","handlerName":"log","event":"alarm","type":"log"},
      {"_id":"h3","handlerName":"sms","event":"online","type":"sms"}])"));
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  auto found = dao_->FindPipelineHandler(
      ctx_, {db_, "handlers"}, J(R"([{"$match":{"event":"alarm"}},{"$sort":{"_id":1}}])"));
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  // Two documents match, yet Count stays 0: this call does not fill it, whereas FindPipeline in
  // RecordLifecycle does.
  EXPECT_EQ(found->Count, 0);
  ASSERT_EQ(found->Documents.size(), 2u);
  EXPECT_EQ(found->Documents[0], (entity::EventHandlerMongo{"h1", "mail", "alarm",
                                                             J(R"({"to":"ops"})"), "email"}));
  EXPECT_EQ(found->Documents[1].ID, "h2");
  EXPECT_TRUE(found->Documents[1].Settings.is_null());

  // The store accepts the numeric "type"; the error appears only when the record is read into the
  // entity. Its own event, "x", keeps it out of the alarm query above.
  auto bad = dao_->SaveManyWithoutConvert(ctx_, {db_, "handlers"},
                                          J(R"([{"_id":"h4","event":"x","type":5}])"));
  ASSERT_TRUE(bad.has_value());
  auto wrong =
      dao_->FindPipelineHandler(ctx_, {db_, "handlers"}, J(R"([{"$match":{"event":"x"}}])"));
  EXPECT_FALSE(wrong.has_value());
}

TEST_F(QueryExtTest, RecordLifecycle) {
  ASSERT_TRUE(dao_->Create(ctx_, db_, J(R"({"id":"r1","name":"a","n":1})")).has_value());
  ASSERT_TRUE(dao_->Create(ctx_, db_, J(R"({"id":"r2","name":"b","n":2})")).has_value());

  // Each step below works on what the earlier ones left, so the order matters.
  auto found = dao_->Query(ctx_, db_, J(R"({"filter":{"n":{"$gte":1}},"withCount":true})"));
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->Count, 2);
  EXPECT_EQ(json::Value(found->Documents),
            J(R"([{"id":"r1","name":"a","n":1},{"id":"r2","name":"b","n":2}])"));
  auto page = dao_->QueryLimit(ctx_, db_, J(R"({"sort":{"n":-1},"limit":1})"));
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(json::Value(page->Documents), J(R"([{"id":"r2","name":"b","n":2}])"));

  // Update merges, so r1 keeps its name beside the new n; Replace swaps the whole document, so r2
  // loses n and keeps only its id.
  ASSERT_TRUE(dao_->Update(ctx_, db_, "r1", J(R"({"n":10})")).has_value());
  ASSERT_TRUE(dao_->Replace(ctx_, db_, "r2", J(R"({"name":"b2"})")).has_value());
  auto r1 = dao_->Get(ctx_, db_, "r1");
  ASSERT_TRUE(r1.has_value()) << r1.error().Message();
  EXPECT_EQ(*r1, J(R"({"_id":"r1","name":"a","n":10})"));
  auto r2 = dao_->Get(ctx_, db_, "r2");
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(*r2, J(R"({"_id":"r2","name":"b2"})"));

  // The filter uses the names as they now stand, "a" and "b2". Neither record has v yet, so $inc
  // creates it as 1.
  ASSERT_TRUE(dao_->UpdateMany(ctx_, {db_, "report"}, J(R"({"name":{"$in":["a","b2"]}})"),
                               J(R"({"$inc":{"v":1}})"))
                  .has_value());
  // No r3 exists, so the upsert inserts one, taking "_id" from the filter. Coming after the
  // increment, it has no v, which is why the projection below returns its id alone.
  ASSERT_TRUE(dao_->UpdateManyWithOption(ctx_, {db_, "report"}, J(R"({"_id":"r3"})"),
                                         J(R"({"$set":{"name":"c"}})"), {.upsert = true})
                  .has_value());
  auto pipeline = dao_->FindPipeline(ctx_, db_, J(R"([{"$sort":{"_id":1}},{"$project":{"v":1}}])"));
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().Message();
  EXPECT_EQ(pipeline->Count, 3);
  EXPECT_EQ(json::Value(pipeline->Documents),
            J(R"([{"id":"r1","v":1},{"id":"r2","v":1},{"id":"r3"}])"));
  auto count = dao_->FindCount(ctx_, dao_->CollectionOf(db_, "report"),
                               J(R"([{"$match":{"v":1}}])"));
  ASSERT_TRUE(count.has_value()) << count.error().Message();
  EXPECT_EQ(*count, 2);

  // UpdateAll takes plain fields without $set and marks all three records. Delete then removes r1
  // and DeleteMany removes r3, the only one named "c", leaving r2.
  ASSERT_TRUE(dao_->UpdateAll(ctx_, {db_, "report"}, J(R"({"done":true})")).has_value());
  ASSERT_TRUE(dao_->Delete(ctx_, db_, "r1").has_value());
  ASSERT_TRUE(dao_->DeleteMany(ctx_, db_, J(R"({"done":true,"name":"c"})")).has_value());
  EXPECT_EQ(json::Value(Stored()), J(R"([{"_id":"r2","name":"b2","v":1,"done":true}])"));
  // A missing record is reported as an error, not as an empty value.
  auto gone = dao_->Get(ctx_, db_, "r1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), mongodb::kNoDocuments);
}

}  // namespace
}  // namespace rowlark::app::model
