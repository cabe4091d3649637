// One job's environment: what the stages of a job read besides the job itself. The worker gives
// every job the process's (no observer, debug lines on standard output, one reading of the process
// clock, the job's own deadline); a dry run gives its own (a recorder, its debug lines elsewhere or
// nowhere, a reading of its pinned instant). Nothing on a job's road reads a process-wide value
// the environment carries: the time of a job is its reading, its zone the process's.
//
// Thread-safety: an environment belongs to one job; the observer is called on the job's thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/flow/template/observer.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/timex/timex.h"

namespace rowlark::service::flow {

// Watches a job stage by stage: the conversion of its settings (the hooks it inherits), each
// stage's start and end, and what the task's stages find on the way.
class JobObserver : public ConvertObserver {
 public:
  // `stage` (a name of the job's stage list) is next.
  virtual void StageStarted(std::string_view stage) {}
  // `stage` ended: `outcome` is its failure, which ends the job, or success.
  virtual void StageEnded(std::string_view stage, const Status& outcome) {}
  // A related worksheet's definition read for the column map: its name, or the read's failure.
  virtual void RelatedRead(std::string_view id, const Status& read, std::string_view name) {}
  // A time condition of the query's filter at `where` ("key", "key.$op", "$or.0.key", ...) and what
  // it becomes: a {"$gte", "$lt"} range or a text; nullptr when it stays as it is.
  virtual void TimePhrase(std::string_view where, std::string_view text, const json::Value* becomes) {}
};

// Where a job's debug lines go (the task's trace of its query: no level, no date).
enum class DebugSink {
  kStdout,   // the worker's: standard output
  kStderr,   // a tool whose standard output is its report, showing them
  kNowhere,  // the same tool, quiet
};

struct JobEnv {
  // Every job's environment is made with its clock's one reading: nothing on the road reads a
  // clock on its own, so no part of a job can see another instant than the rest.
  JobEnv(const Context& context, util::timex::Reading reading, JobObserver* watcher = nullptr,
         DebugSink sink = DebugSink::kStdout)
      : ctx(context), observer(watcher), debug(sink), time(reading) {}

  // The job's deadline and cancellation.
  const Context& ctx;
  // nullptr: nobody watches (the worker); a conversion then does no bookkeeping at all.
  JobObserver* observer = nullptr;
  DebugSink debug = DebugSink::kStdout;
  // The job's "now", read once as the job starts, and the interpreter's distance from the system
  // clock (zero for the worker).
  util::timex::Reading time;
  // The zone of the job's local times: the process's, the one place it is set.
  const util::timex::Zone& zone = util::timex::Zone::Process();

  // The observer, or one that ignores everything.
  JobObserver& Watch() const {
    static JobObserver none;
    return observer != nullptr ? *observer : none;
  }
};

// One debug line: the items joined by single blanks, written whole (one write, so lines of
// concurrent jobs do not interleave; each item is a text of its own, so that the log cap cuts the
// long ones, a value from a job, and keeps the rest).
inline void DebugLine(const JobEnv& env, std::initializer_list<std::string_view> items) {
  if (env.debug == DebugSink::kNowhere) return;
  std::string format;
  for (size_t i = 0; i < items.size(); ++i) format.append(i == 0 ? "{}" : " {}");
  format.push_back('\n');
  logger::WritePlain(env.debug == DebugSink::kStdout ? logger::Stream::kStdout
                                                     : logger::Stream::kDebugOnStderr,
                     format, std::vector<std::string_view>(items));
}

}  // namespace rowlark::service::flow
