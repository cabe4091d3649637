// Stage building from query-options objects, checked without a server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "service/stores/mongodb/pipeline/keys.h"
#include "service/stores/mongodb/pipeline/query_option.h"
#include "service/stores/mongodb/pipeline/stages.h"
#include "service/util/formatx/formatx.h"

namespace rowlark::service::stores::mongodb {
namespace {

// Reads through json::Unmarshal, the reader that turns numbers into doubles. Bad text records a
// failure and gives a null value, so the test carries on.
json::Value J(std::string_view text) {
  auto v = json::Unmarshal(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The builder takes its options by mutable reference, hence the local variable. A failed build is
// recorded and gives an empty plan, which lets a helper that returns a value be used inside
// expectations.
FindPlan Old(std::string_view options) {
  json::Value o = J(options);
  auto plan = BuildFindFilterOld(o);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().Message());
  return plan ? *plan : FindPlan{};
}

// The same helper for the other builder, which places joins behind the limit.
FindPlan Limit(std::string_view options) {
  json::Value o = J(options);
  auto plan = BuildFindFilterLimitOld(o);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().Message());
  return plan ? *plan : FindPlan{};
}

const char* kDefaultSort = R"({"$sort":{"_id":1}})";

TEST(FindFilterOldStages, EmptyOptionsSortByID) {
  // Missing options, null and an empty filter must lead to the same plan: the default sort, a body
  // and no count.
  for (const char* options : {"{}", "null", R"({"filter":{}})"}) {
    FindPlan plan = Old(options);
    EXPECT_EQ(plan.stages, J(R"([{"$sort":{"_id":1}}])")) << options;
    EXPECT_TRUE(plan.with_body);
    EXPECT_FALSE(plan.count_stages.has_value());
  }
}

TEST(FindFilterOldStages, UserIDAndRequestIDKeys) {
  FindPlan plan = Old(R"({"filter":{"userId":"u1","requestId":"r1"}})");
  ASSERT_EQ(plan.stages.size(), 3u);
  // The two conditions come from separate keys and their order is not promised, so they are
  // compared as a set. The sort must still be last. Not every name ending in "Id" is rewritten:
  // requestId stays as it is.
  EXPECT_THAT((std::vector<json::Value>{plan.stages[0], plan.stages[1]}),
              testing::UnorderedElementsAre(J(R"({"$match":{"user._id":"u1"}})"),
                                            J(R"({"$match":{"requestId":"r1"}})")));
  EXPECT_EQ(plan.stages[2], J(kDefaultSort));
}

// Each filter gives exactly the listed "$match" stages (then the default sort).
TEST(FindFilterOldStages, FilterConditions) {
  // An empty or null $in has to match nothing. Directly under the filter, its field is compared
  // with a marker text instead. Inside $or the branch is removed, so
  // {"$or":[{"x":{"$in":[]}},{"y":1}]} keeps just y, and a $or left without branches gives no
  // stage at all.
  struct Case {
    const char* filter;
    const char* matches;
  } cases[] = {
      {R"({"x":{"$in":[]}})", R"([{"$match":{"x":"dropBadValueEmptyArray"}}])"},
      {R"({"x":{"$in":null,"$gt":1}})", R"([{"$match":{"x":"dropBadValueEmptyArray"}}])"},
      {R"({"x":{"$in":[1,2]}})", R"([{"$match":{"x":{"$in":[1,2]}}}])"},
      {R"({"$or":[{"x":{"$in":[]}},{"y":1}]})", R"([{"$match":{"$or":[{"y":1}]}}])"},
      {R"({"$or":[{"x":{"$in":[]}}]})", "[]"},
      {R"({"$and":[]})", "[]"},
      {R"({"$nor":[{}]})", "[]"},
      {R"({"a":{}})", "[]"},
      {R"({"id":"abc"})", R"([{"$match":{"_id":"abc"}}])"},
      {R"({"tableId":"t1"})", R"([{"$match":{"table._id":"t1"}}])"},
      {R"({"modelId":"m1"})", R"([{"$match":{"model._id":"m1"}}])"},
      {R"({"value.bpmnProcessId":"p"})", R"([{"$match":{"value.bpmnProcessId":"p"}}])"},
      // Renaming and cleaning reach nested conditions.
      {R"({"$or":[{"nodeId":"n"},{"id":{"$in":["a"]}}]})",
       R"([{"$match":{"$or":[{"node._id":"n"},{"_id":{"$in":["a"]}}]}}])"},
      {R"({"x":{"$elemMatch":{"y":{"$in":[]}},"$exists":true}})",
       R"([{"$match":{"x":{"$elemMatch":{},"$exists":true}}}])"},
      // A value that merely reads like the marker is an ordinary value.
      {R"({"$or":[{"n":"dropBadValueEmptyArray"},{"y":1}]})",
       R"([{"$match":{"$or":[{"n":"dropBadValueEmptyArray"},{"y":1}]}}])"},
  };
  for (const auto& c : cases) {
    FindPlan plan = Old(std::string(R"({"filter":)") + c.filter + "}");
    json::Value want = J(c.matches);
    // The table lists the matches alone; the default sort is added here because each plan ends
    // with it.
    want.push_back(J(kDefaultSort));
    EXPECT_EQ(plan.stages, want) << c.filter;
  }
}

TEST(FindFilterOldStages, FullOrder) {
  FindPlan plan = Old(R"({
    "filter": {"$lookups": [{"from":"a","as":"a"}, {"$project":{"name":1}}],
               "$lookup": {"from":"b","as":"b"}, "n": 1},
    "withCount": true, "sort": {"id": -1}, "skip": 20, "limit": 10,
    "project": {"v": 1}})");
  // The count stops before sort, skip and limit, so it gives the full number of matches and not
  // the page size. The list's entries come before the single $lookup, and both before the match.
  json::Value counted = J(R"([{"$lookup":{"from":"a","as":"a"}},
                              {"$lookup":{"from":"b","as":"b"}},
                              {"$match":{"n":1}}])");
  ASSERT_TRUE(plan.count_stages.has_value());
  EXPECT_EQ(*plan.count_stages, counted);
  json::Value want = counted;
  // The $project found in the lookup list does not run in its place. It is merged with the one
  // from the options and placed last, so that earlier stages still see the other fields. The sort
  // key is renamed like a filter key.
  for (const char* s : {R"({"$sort":{"_id":-1}})", R"({"$skip":20})", R"({"$limit":10})",
                        R"({"$project":{"name":1,"v":1}})"}) {
    want.push_back(J(s));
  }
  EXPECT_EQ(plan.stages, want);
}

TEST(FindFilterOldStages, SortVariants) {
  // An empty sort object switches the default sort off. A sort that is not an object does the same
  // and raises no error.
  EXPECT_EQ(Old(R"({"sort":{}})").stages, J("[]"));
  EXPECT_EQ(Old(R"({"sort":"name"})").stages, J("[]"));
  EXPECT_EQ(Old(R"({"sort":{"name":1}})").stages, J(R"([{"$sort":{"name":1}}])"));
}

TEST(FindFilterOldStages, WithoutBodyCountsOnly) {
  // A text in withCount is normally an error, but it is not looked at once withoutBody is true.
  // The limit must not reach the count either.
  FindPlan plan = Old(R"({"filter":{"n":1},"withoutBody":true,"withCount":"ignored","limit":5})");
  EXPECT_FALSE(plan.with_body);
  ASSERT_TRUE(plan.count_stages.has_value());
  EXPECT_EQ(*plan.count_stages, J(R"([{"$match":{"n":1}}])"));
}

TEST(FindFilterOldStages, GroupFieldsWithGroupBy) {
  json::Value options = J(R"({"filter":{},"groupFields":{"total":{"$sum":"$v"}},
                              "groupBy":{"kind":"$kind"}})");
  auto plan = BuildFindFilterOld(options);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  // The groupBy value becomes the group's _id, and the closing projection is made from the names
  // in groupFields.
  EXPECT_EQ(plan->stages, J(R"([{"$group":{"total":{"$sum":"$v"},"_id":{"kind":"$kind"}}},
                                {"$sort":{"_id":1}},
                                {"$project":{"total":1}}])"));
  // The builder removes the grouping keys from the caller's object. The same options therefore
  // cannot be used for a second build; parse or copy them again.
  EXPECT_FALSE(options.contains("groupFields"));
  EXPECT_FALSE(options.contains("groupBy"));
  EXPECT_FALSE(options.contains("group"));
}

TEST(FindFilterOldStages, GroupingWithLookups) {
  // The group body follows the projecting entry; lookups before it join the raw documents,
  // those after it the groups; "modelId" addresses the grouped key.
  FindPlan plan = Old(R"({
    "filter": {"modelId":"m1",
               "$lookups":[{"$project":{"name":1}}, {"from":"late","as":"l"}]},
    "groupFields": {"n":{"$sum":1}}, "group": {"ignored":true}})");
  // Without grouping, modelId would become "model._id"; here it becomes "model". The group's _id
  // is null since no groupBy was given, and the supplied "group" has no effect. The final
  // projection joins the group's field n with the entry's name.
  EXPECT_EQ(plan.stages, J(R"([{"$match":{"model":"m1"}},
                               {"$group":{"n":{"$sum":1},"_id":null}},
                               {"$lookup":{"from":"late","as":"l"}},
                               {"$sort":{"_id":1}},
                               {"$project":{"n":1,"name":1}}])"));
}

TEST(FindFilterOldStages, GroupWithoutProjectingEntry) {
  // Empty "$lookups", or a first entry without "$project": the grouping gets its own projection
  // ahead of the given lookups.
  EXPECT_EQ(Old(R"({"filter":{"$lookups":[]},"groupBy":{"k":"$k"}})").stages,
            J(R"([{"$group":{"_id":{"k":"$k"}}},{"$sort":{"_id":1}}])"));
  // The projection made for the grouping names c, the one group field. The case above has no group
  // fields and thus no projection.
  EXPECT_EQ(Old(R"({"filter":{"$lookups":[{"from":"a","as":"a"}]},"groupFields":{"c":{"$sum":1}}})")
                .stages,
            J(R"([{"$group":{"c":{"$sum":1},"_id":null}},
                  {"$lookup":{"from":"a","as":"a"}},
                  {"$sort":{"_id":1}},
                  {"$project":{"c":1}}])"));
}

TEST(FindFilterLimitOldStages, LookupAfterLimit) {
  FindPlan plan = Limit(R"({"filter":{"$lookups":[{"from":"a","as":"a"}],"n":1},"limit":10})");
  // The join runs on at most ten documents instead of on each match, which suits joins that the
  // filter does not need. Compare the full order above, where the joins come first.
  EXPECT_EQ(plan.stages, J(R"([{"$match":{"n":1}},{"$sort":{"_id":1}},{"$limit":10},
                               {"$lookup":{"from":"a","as":"a"}}])"));
}

TEST(FindFilterLimitOldStages, ForeignKeyLookupsAroundMatches) {
  // The text is left open so that each case can add its flags and the closing brace. The empty
  // sort keeps the default sort out of the expected stages.
  const std::string base = R"({"filter":{"modelId":"m"},"queryLookupList":[{"from":"f","as":"f"}],
                               "sort":{})";
  // The flag hasForeignKey brings in queryLookupList, and sortFirst decides whether the match runs
  // before or after it. A filter on joined fields needs the join first. A flag that is not a
  // boolean counts as unset: with "yes" the join is left out and no error is raised.
  struct Case {
    const char* flags;
    const char* stages;
  } cases[] = {
      {R"("hasForeignKey":true,"sortFirst":true)",
       R"([{"$match":{"model._id":"m"}},{"$lookup":{"from":"f","as":"f"}}])"},
      {R"("hasForeignKey":true)",
       R"([{"$lookup":{"from":"f","as":"f"}},{"$match":{"model._id":"m"}}])"},
      {R"("hasForeignKey":"yes","sortFirst":true)", R"([{"$match":{"model._id":"m"}}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Limit(base + "," + c.flags + "}").stages, J(c.stages)) << c.flags;
  }
}

TEST(FindFilterLimitOldStages, CountsAroundGrouping) {
  // Ends with a comma on purpose: each plan below adds its own flag and the closing brace.
  const std::string options = R"({"filter":{"n":1,"$lookups":[{"$project":{"p":1}}]},
                                  "groupBy":{"k":"$k"},)";
  FindPlan without = Limit(options + R"("withoutBody":true})");
  EXPECT_FALSE(without.with_body);
  // Without a body, the count stops ahead of the grouping and gives the number of matching
  // documents.
  EXPECT_EQ(*without.count_stages, J(R"([{"$match":{"n":1}}])"));

  FindPlan with = Limit(options + R"("withCount":true})");
  // With a body, the count includes the grouping and gives the number of groups, which is what the
  // returned list holds.
  EXPECT_EQ(*with.count_stages, J(R"([{"$match":{"n":1}},{"$group":{"_id":{"k":"$k"}}}])"));
  EXPECT_EQ(with.stages, J(R"([{"$match":{"n":1}},{"$group":{"_id":{"k":"$k"}}},
                               {"$sort":{"_id":1}},{"$project":{"p":1}}])"));
}

TEST(FindFilterLimitOldStages, EntryAfterGroupingJoinsTwice) {
  FindPlan plan = Limit(R"({"filter":{"$lookups":[{"$group":{"_id":"$k"}},{"from":"a","as":"a"}]},
                            "sort":{}})");
  EXPECT_EQ(plan.stages, J(R"([{"$group":{"_id":"$k"}},{"$lookup":{"from":"a","as":"a"}},
                               {"$lookup":{"from":"a","as":"a"}}])"));
}

TEST(Stages, Errors) {
  // Some malformed entries are paired with groupBy, so that the grouping route has to refuse them
  // with the same message as the plain one.
  struct Case {
    const char* options;
    std::string_view message;
    bool limit_variant_too;
  } cases[] = {
      {R"({"filter":[]})", kErrFilterFormat, true},
      {R"({"filter":"x"})", kErrFilterFormat, true},
      {R"({"filter":{"$lookups":{}}})", kErrLookupsFormat, true},
      {R"({"filter":{"$lookups":["a"]}})", kErrLookupsFormat, true},
      {R"({"filter":{"$lookups":[{"$project":1}]}})", kErrLookupProjectFormat, true},
      {R"({"filter":{"$lookups":[{"$project":[]}]},"groupBy":{"k":1}})", kErrLookupProjectFormat,
       true},
      {R"({"filter":{"$lookups":[7]},"groupBy":{"k":1}})", kErrLookupsFormat, true},
      {R"({"withoutBody":"true"})", kErrWithoutBodyFormat, true},
      {R"({"withoutBody":false,"withCount":1})", kErrWithCountFormat, true},
  };
  for (const auto& c : cases) {
    json::Value options = J(c.options);
    auto plan = BuildFindFilterOld(options);
    ASSERT_FALSE(plan.has_value()) << c.options;
    EXPECT_EQ(plan.error().Message(), c.message) << c.options;
    if (c.limit_variant_too) {
      // Parsed afresh, because the first builder may have changed the options before it failed.
      options = J(c.options);
      auto limited = BuildFindFilterLimitOld(options);
      ASSERT_FALSE(limited.has_value()) << c.options;
      EXPECT_EQ(limited.error().Message(), c.message) << c.options;
    }
  }
  // Pins the text itself. The table compares with the constants, so a changed wording would pass
  // there unnoticed.
  EXPECT_EQ(kErrLookupProjectFormat, "$lookups的关联查询时内部project格式错误，不是bson.M");
}

TEST(Keys, RemoveEmptyOrNilArray) {
  // What is left of an empty condition depends on where it stands. Alone, {"$in":[]} becomes the
  // marker text; as the value of a field, it takes the field with it. List elements emptied this
  // way are dropped, and so is an $and without elements. An ordinary empty list such as "c":[] is
  // data and stays.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"$in":[]})", R"("dropBadValueEmptyArray")"},
      {R"({"a":{"$in":null}})", "{}"},
      {R"({"a":{"$in":["x"]},"bId":2})", R"({"a":{"$in":["x"]},"b._id":2})"},
      {R"([{"a":{"$in":[]}},{"b":1},{}])", R"([{"b":1}])"},
      {R"({"$and":[{"a":{"$in":[]}}],"c":[]})", R"({"c":[]})"},
      {R"([{"$in":[]}])", R"(["dropBadValueEmptyArray"])"},
      {R"("text")", R"("text")"},
      // An empty "$nin" excludes nothing: its condition goes, rather than becoming {}.
      {R"({"a":{"$nin":[]},"b":1})", R"({"b":1})"},
      {R"({"a":{"$nin":[],"$gt":2}})", R"({"a":{"$gt":2}})"},
      {R"({"a":{"$nin":["x"]}})", R"({"a":{"$nin":["x"]}})"},
      {R"({"$and":[{"a":{"$nin":[]}},{"b":1}]})", R"({"$and":[{"b":1}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveEmptyOrNilArray(J(c.in)), J(c.out)) << c.in;
}

TEST(Keys, ConvertKeyIDBothWays) {
  json::Value v = J(R"({"id":"1","items":[{"id":"2","x":{"id":"3"}}],"_idx":0})");
  // Works in place and at each depth, through lists too. The whole key must match, so "_idx" is
  // left alone in both directions.
  ConvertKeyID(v);
  EXPECT_EQ(v, J(R"({"_id":"1","items":[{"_id":"2","x":{"_id":"3"}}],"_idx":0})"));
  ConvertKeyUnderlineID(v);
  EXPECT_EQ(v, J(R"({"id":"1","items":[{"id":"2","x":{"id":"3"}}],"_idx":0})"));

  json::Value both = J(R"({"id":"given","_id":"old"})");
  ConvertKeyID(both);
  // When both keys are present, the value under "id" wins and a single "_id" remains.
  EXPECT_EQ(both, J(R"({"_id":"given"})"));
}

TEST(Keys, CountStagesLeavesInputAlone) {
  json::Value stages = J(R"([{"$match":{"a":1}}])");
  // The counting stage is added to a copy. The plan's own stages must stay usable for fetching the
  // body.
  EXPECT_EQ(CountStages(stages), J(R"([{"$match":{"a":1}},{"$count":"count"}])"));
  EXPECT_EQ(stages.size(), 1u);
}

TEST(QueryOptionRecord, ToValueHoldsSetMembersOnly) {
  QueryOption o;
  o.Limit = 5;
  o.WithCount = true;
  o.Filter = J(R"({"n":1})");
  // Members that were not set are left out, so an unset limit is not written as 0 or null.
  EXPECT_EQ(o.ToValue(), J(R"({"limit":5,"withCount":true,"filter":{"n":1}})"));
  EXPECT_EQ(QueryOption{}.ToValue(), J("{}"));
}

TEST(Formatx, DeepCopyIsIndependent) {
  json::Value original = J(R"({"a":[{"b":1}]})");
  json::Value copy = formatx::DeepCopy(original);
  // The change is made two levels down, where a copy that shared its inner values would show it in
  // the original.
  copy["a"][0]["b"] = 2;
  EXPECT_EQ(original, J(R"({"a":[{"b":1}]})"));
}

}  // namespace
}  // namespace rowlark::service::stores::mongodb
