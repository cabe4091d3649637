/*
 * Keeps one clock offset per thread, so nested shifts must end in reverse order on the thread that
 * began them.
 */
#include "service/flow/js/clock.h"

namespace rowlark::service::flow::js {
namespace {
thread_local double offset_ms = 0;
}  // namespace

double ScriptClockOffsetMillis() { return offset_ms; }

ClockShift::ClockShift(std::chrono::nanoseconds ahead) : previous_(offset_ms) {
  // Replaces any outer shift instead of adding to it; 1500 microseconds ahead becomes 1.5.
  offset_ms = std::chrono::duration<double, std::milli>(ahead).count();
}

ClockShift::~ClockShift() { offset_ms = previous_; }

}  // namespace rowlark::service::flow::js
