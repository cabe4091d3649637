// The interpreter's wall clock, per evaluation: Date (and moment() on top of it) reads the system
// clock plus the offset the calling thread has set for the evaluation it runs, so a job run at a
// chosen instant sees that instant in its scripts, and the clock still runs on with real time (a
// busy loop waiting for it still ends). The worker's offset is zero. V8's monotonic time is never
// shifted: the engine's own timing depends on it, Date does not.
//
// Thread-safety: the offset is the calling thread's own; evaluations run on the thread that asks
// for them, so one job's offset never reaches another's evaluation.
#pragma once

#include <chrono>

namespace rowlark::service::flow::js {

// The calling thread's offset, in milliseconds (0 outside a ClockShift).
double ScriptClockOffsetMillis();

// Sets the calling thread's offset while it lives, restoring the one before.
class ClockShift {
 public:
  explicit ClockShift(std::chrono::nanoseconds ahead);
  ~ClockShift();
  ClockShift(const ClockShift&) = delete;
  ClockShift& operator=(const ClockShift&) = delete;

 private:
  double previous_;
};

}  // namespace rowlark::service::flow::js
