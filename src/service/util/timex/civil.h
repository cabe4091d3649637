// The proleptic Gregorian calendar as ECMAScript and the C library count it, without a zone:
// days since 1970-01-01 from a date and back, for any integer type wide enough for the caller's
// sums (timex carries 64-bit fields in 128 bits). Pure and header-only.
#pragma once

#include <cstdint>

namespace rowlark::service::util::timex::civil {

// Division and remainder rounding towards negative infinity.
template <typename I>
constexpr I FloorDiv(I a, I b) {
  const I q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
template <typename I>
constexpr I FloorMod(I a, I b) {
  return a - FloorDiv(a, b) * b;
}

// Days from 1970-01-01 to year-month-day, month 1 to 12 (day may lie outside the month).
template <typename I>
constexpr I DaysFromCivil(I y, I m, I d) {
  y -= m <= 2 ? 1 : 0;
  const I era = FloorDiv<I>(y, 400);
  const I yoe = y - era * 400;
  const I doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const I doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t year, month, day;  // month 1 to 12
};
constexpr Date CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv<int64_t>(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, doy - (153 * mp + 2) / 5 + 1};
}

constexpr bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days in a month, 1 to 12.
constexpr int64_t DaysInMonth(int64_t year, int64_t month) {
  constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

static_assert(DaysFromCivil<int64_t>(1970, 1, 1) == 0 && DaysFromCivil<int64_t>(2000, 3, 1) == 11017);
static_assert(CivilFromDays(11017).year == 2000 && CivilFromDays(11017).month == 3 &&
              CivilFromDays(-1).day == 31);
static_assert(DaysInMonth(2024, 2) == 29 && DaysInMonth(2023, 2) == 28 && DaysInMonth(2023, 7) == 31 &&
              DaysInMonth(2023, 8) == 31 && DaysInMonth(2023, 9) == 30 && DaysInMonth(2023, 12) == 31);

}  // namespace rowlark::service::util::timex::civil
