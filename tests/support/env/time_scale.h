// How much longer a test may wait on the code under test than in a plain build: the factor
// ROWLARK_TIME_SCALE (scripts/sanitize sets it for its sanitizer builds; 1 when unset). Only the
// tests' own waits and slack stretch; the service's timeouts, which the tests check, stay the same.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace rowlark::testing {

inline double TimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("ROWLARK_TIME_SCALE");
    const double s = v != nullptr ? std::strtod(v, nullptr) : 1.0;
    // Garbage, NaN or less than 1 leaves the waits as written; a huge factor is capped.
    return s >= 1.0 ? std::fmin(s, 50.0) : 1.0;
  }();
  return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(
      std::llround(std::chrono::duration<double, std::milli>(d).count() * TimeScale()));
}

}  // namespace rowlark::testing
