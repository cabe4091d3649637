// Query options run against the MongoDB-protocol test server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/stores/mongodb/pipeline/pipeline.h"
#include "service/stores/mongodb/pipeline/test_db.h"

namespace rowlark::service::stores::mongodb {
namespace {

using testing_db::J;

// Seeds five items into a fresh database for the tests. The values are chosen so that results can
// be worked out by hand: n runs from 1 to 5, kind "x" has the odd numbers and "y" the even ones,
// and owner "u3" has no entry among the users added by the lookup test.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = testing_db::TestClient();
    ASSERT_NE(client_, nullptr);
    db_ = testing_db::FreshDatabase(*client_);
    items_ = Collection{client_, db_, "items"};
    auto seeded = client_->InsertMany(ctx_, db_, "items", J(R"([
      {"_id":"a","n":1,"kind":"x","owner":"u1","secret":"s"},
      {"_id":"b","n":2,"kind":"y","owner":"u2","secret":"s"},
      {"_id":"c","n":3,"kind":"x","owner":"u1","secret":"s"},
      {"_id":"d","n":4,"kind":"y","owner":"u3","secret":"s"},
      {"_id":"e","n":5,"kind":"x","owner":"u2","secret":"s"}])"));
    ASSERT_TRUE(seeded.has_value()) << seeded.error().Message();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<Client> client_;
  std::string db_;
  Collection items_;
};

using Finder = Result<int64_t> (*)(const Context&, const Collection&, std::vector<json::Value>&,
                                   json::Value&);

TEST_F(PipelineTest, FilterSortSkipLimitProject) {
  for (Finder find : {&FindFilterOld, &FindFilterLimitOld}) {
    // The options are built anew for each finder, because finders take them by mutable reference
    // and building the stages can remove keys from them.
    json::Value options = J(R"({"filter":{"n":{"$gte":2}},"sort":{"n":-1},"skip":1,"limit":2,
                                "project":{"n":1},"withCount":true})");
    std::vector<json::Value> docs;
    auto count = find(ctx_, items_, docs, options);
    ASSERT_TRUE(count.has_value()) << count.error().Message();
    // The count covers b, c, d and e, regardless of skip and limit. The page below takes the order
    // e, d, c, b, skips e and keeps two.
    EXPECT_EQ(*count, 4);
    EXPECT_EQ(json::Value(docs), J(R"([{"id":"d","n":4},{"id":"c","n":3}])"));
  }
}

TEST_F(PipelineTest, CountsAndEmptyIn) {
  auto counted = FindCount(ctx_, items_, J(R"([{"$match":{"kind":"x"}}])"));
  ASSERT_TRUE(counted.has_value()) << counted.error().Message();
  EXPECT_EQ(*counted, 3);
  auto none = FindCount(ctx_, items_, J(R"([{"$match":{"kind":"z"}}])"));
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  // When nothing matches, a $count stage yields no document at all. That must be read as 0 and not
  // as a failure.
  EXPECT_EQ(*none, 0);

  // The list starts with an entry, so finding it empty later proves that the call clears it even
  // when no body is asked for.
  std::vector<json::Value> docs = {J("{}")};
  json::Value options = J(R"({"filter":{"kind":"y"},"withoutBody":true})");
  auto only_count = FindFilterOld(ctx_, items_, docs, options);
  ASSERT_TRUE(only_count.has_value()) << only_count.error().Message();
  EXPECT_EQ(*only_count, 2);
  EXPECT_TRUE(docs.empty());

  // An empty $in must match nothing. If the condition were just dropped, all five items would be
  // counted.
  options = J(R"({"filter":{"kind":{"$in":[]}},"withCount":true})");
  auto empty = FindFilterOld(ctx_, items_, docs, options);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(*empty, 0);
  EXPECT_TRUE(docs.empty());
}

TEST_F(PipelineTest, Grouping) {
  json::Value options =
      J(R"({"filter":{},"groupFields":{"total":{"$sum":"$n"}},"groupBy":{"kind":"$kind"}})");
  std::vector<json::Value> docs;
  auto count = FindFilterOld(ctx_, items_, docs, options);
  ASSERT_TRUE(count.has_value()) << count.error().Message();
  // The sums are 1 + 3 + 5 for "x" and 2 + 4 for "y". The group key also comes back as "id", like
  // the key of a plain document.
  EXPECT_EQ(json::Value(docs),
            J(R"([{"id":{"kind":"x"},"total":9},{"id":{"kind":"y"},"total":6}])"));
}

TEST_F(PipelineTest, LookupBetweenCollections) {
  auto users = client_->InsertMany(ctx_, db_, "users",
                                   J(R"([{"_id":"u1","name":"Ann"},{"_id":"u2","name":"Bo"}])"));
  ASSERT_TRUE(users.has_value()) << users.error().Message();
  for (Finder find : {&FindFilterOld, &FindFilterLimitOld}) {
    json::Value options = J(R"({"filter":{"kind":"x","$lookups":[
        {"from":"users","localField":"owner","foreignField":"_id","as":"user"},
        {"$project":{"n":1,"user":1}}]},"limit":2})");
    std::vector<json::Value> docs;
    auto count = find(ctx_, items_, docs, options);
    ASSERT_TRUE(count.has_value()) << count.error().Message();
    // The first two items of kind "x" are a and c, both owned by u1. Keys are renamed inside the
    // joined users as well.
    EXPECT_EQ(json::Value(docs), J(R"([{"id":"a","n":1,"user":[{"id":"u1","name":"Ann"}]},
                                       {"id":"c","n":3,"user":[{"id":"u1","name":"Ann"}]}])"));
  }
}

TEST_F(PipelineTest, BuildErrorSendsNothing) {
  // A client on a closed port would fail any call; the builder's error must come first.
  auto closed = NewClient(Options{.uri = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=100"});
  // Making the client must succeed without a server, or the test would not reach the builder.
  ASSERT_TRUE(closed.has_value()) << closed.error().Message();
  Collection unreachable{*closed, "db", "items"};
  // The text "yes" is not a boolean, so building the stages fails before a request is sent.
  json::Value options = J(R"({"filter":{"n":1},"withCount":"yes"})");
  std::vector<json::Value> docs;
  auto count = FindFilterOld(ctx_, unreachable, docs, options);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().Message(), kErrWithCountFormat);
}

TEST_F(PipelineTest, SingleDocumentHelpers) {
  auto saved = SaveOne(ctx_, items_, J(R"({"id":"f","n":6,"sub":[{"id":"x1"}]})"));
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  json::Value doc;
  ASSERT_TRUE(FindByID(ctx_, items_, doc, "f").has_value());
  // Saving turns "id" into "_id" at each level, also inside the list. Unlike the finders above,
  // this read returns the stored "_id" unchanged.
  EXPECT_EQ(doc, J(R"({"_id":"f","n":6,"sub":[{"_id":"x1"}]})"));

  auto updated = UpdateByID(ctx_, items_, "f", J(R"({"n":60})"));
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(updated->matched_count, 1);
  auto all = UpdateAll(ctx_, items_, J(R"({"flag":true})"));
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // Five seeded items and the saved "f" make six.
  EXPECT_EQ(all->matched_count, 6);
  ASSERT_TRUE(FindByID(ctx_, items_, doc, "f").has_value());
  // The fields given to an update are merged in: n is changed and flag added, while sub stays as
  // it was.
  EXPECT_EQ(doc, J(R"({"_id":"f","n":60,"flag":true,"sub":[{"_id":"x1"}]})"));

  auto deleted = DeleteByID(ctx_, items_, "f");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_EQ(deleted->deleted_count, 1);
  auto missing = FindByID(ctx_, items_, doc, "f");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), errors::Code::kNotFound);

  auto many = DeleteMany(ctx_, items_, J(R"({"kind":"x"})"));
  ASSERT_TRUE(many.has_value()) << many.error().Message();
  // These are a, c and e; "f" had no kind and is already deleted.
  EXPECT_EQ(many->deleted_count, 3);
}

}  // namespace
}  // namespace rowlark::service::stores::mongodb
