// Pins the time helpers' clock at a local wall-clock time while the object lives.
#pragma once

#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

#include "service/util/timex/timex.h"

namespace rowlark::testing {

// The pinned time is static, so a second object or a call to Set changes the time that all of them
// show.
class FixedClock {
 public:
  FixedClock(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
             int64_t second, int32_t nanos = 0) {
    // The time is stored before Read is installed; the other way round a caller could briefly read
    // second zero.
    Set(year, month, day, hour, minute, second, nanos);
    service::util::timex::SetClockForTest(&Read);
  }
  // Passes null, not an earlier hook, so lifetimes must not overlap: the first object destroyed
  // unpins the clock for both.
  ~FixedClock() { service::util::timex::SetClockForTest(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  // Moves the clock (the object stays installed).
  static void Set(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                  int64_t second, int32_t nanos = 0) {
    auto t = service::util::timex::Date(year, month, day, hour, minute, second);
    // A date outside the calendar fails the test and leaves Set here, with the previous time still
    // stored.
    ASSERT_TRUE(t.has_value());
    unix_.store(t->unix);
    nanos_.store(nanos);
  }

 private:
  static service::util::timex::Time Read() {
    return service::util::timex::Time{unix_.load(), nanos_.load(),
                                      service::util::timex::Location::kLocal};
  }
  static inline std::atomic<int64_t> unix_{0};
  static inline std::atomic<int32_t> nanos_{0};
};

}  // namespace rowlark::testing
