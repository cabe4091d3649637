// Relative time phrases in a record filter ("今天", "上周", 前3天, 后2月当前, 当前季度) and date texts,
// resolved into absolute local time texts, plus the walk over a query's filter that applies them.
//
// Resolution keeps no state; it writes only to the log and to the job's debug lines (`env.debug`,
// one whole line per write). Every phrase is computed from the job's `timeNow`, its one reading of
// its clock: nothing here reads a clock, so a range never spans two readings (a job running across
// midnight still gets one day for "今天"). Safe to call from many jobs at once; the query a walk
// rewrites must belong to the calling job.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/model/entity/entity.h"
#include "service/flow/job/env.h"
#include "service/util/json/json.h"
#include "service/util/timex/timex.h"

namespace rowlark::app::bll {

namespace json = service::json;
namespace timex = service::util::timex;
namespace flow = service::flow;

// What one condition value resolves to.
struct TimePhraseOutcome {
  enum class Kind {
    kRange,  // replace the value by {"$gte": start, "$lt": end}
    kText,   // replace the value by text
    kNone,   // leave the value as it is
  };
  Kind kind = Kind::kNone;
  std::string start;  // kRange; both bounds are empty for a unit no table knows
  std::string end;
  std::string text;  // kText

  friend bool operator==(const TimePhraseOutcome&, const TimePhraseOutcome&) = default;
};

// Resolves one condition value. Never fails: a count that cannot be read (前天, 前1.5天) or that
// would move a bound outside the years 0000-9999 is logged with `processId` and gives kNone.
TimePhraseOutcome resolveTimePhrase(std::string_view originTime, const timex::Time& timeNow,
                                    std::string_view processId, const flow::JobEnv& env);

// Rewrites, in place, the time conditions of query["filter"]: members whose key is a column with a
// non-empty Format, or "createTime"/"modifyTime" when no column has that key, at the top level, in
// the objects of a top-level "$or" list, and in the objects of an "$and" list inside those. A
// condition is a text, or an object whose string members are resolved one by one. Nothing else is
// entered; nothing here fails. Call it after the "@#$" normalisation, with `timeNow` taken once for
// the job (`env.time.now`). The job's observer, if any, is told every value resolved
// (at its place in the filter: the member key, "$or.N." and "$and.N." before it inside those lists,
// ".op" after it for an operator's value) and what it becomes, before it does.
void RewriteTimePhrases(json::Value& query, const model::entity::ExcelColNameTypeExtMap& columns,
                        const timex::Time& timeNow, std::string_view processId,
                        const flow::JobEnv& env);

}  // namespace rowlark::app::bll
