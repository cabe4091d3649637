/*
 * Derives new times from a clock reading or a reference time by doing calendar arithmetic on
 * wall-clock fields, and leaves the mapping between wall time and instant to the C library. The
 * derived-time functions split a time with FieldsOf, shift a field in 128-bit arithmetic and hand
 * the set to Construct, which carries, range-checks and converts. Clock readings go through an
 * optional process-wide function held in an atomic, which a pinned or function-backed Clock
 * bypasses. The zone is loaded once, ahead of local conversions, so a change of TZ has to come
 * before the first of them.
 */
#include "service/util/timex/timex.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>

#include "service/util/timex/civil.h"

namespace rowlark::service::util::timex {
namespace {

using Wide = __int128;  // field sums of 64-bit inputs cannot overflow it

constexpr int64_t kMinYear = 0;
constexpr int64_t kMaxYear = 9999;

// Null selects the system clock. The release store pairs with the acquire loads, so a clock
// function sees what its installer wrote beforehand.
std::atomic<ClockFunc> g_clock{nullptr};

// Raised inside the initialiser of Zone::Process and not lowered again; SetProcess reads it to
// learn whether a new TZ can still take effect.
std::atomic<bool> g_zone_read{false};

// The zone is read once (Zone::Process); local time is computed only after that.
void EnsureZoneLoaded() { (void)Zone::Process(); }

// Construct needs rounding towards minus infinity here: -1 over 12 must be -1, where the built-in
// division gives 0.
Wide FloorDiv(Wide a, Wide b) { return civil::FloorDiv<Wide>(a, b); }

// Days from 1970-01-01 to year-month-1, month in 1..12.
Wide DaysFromCivil(Wide y, Wide m) { return civil::DaysFromCivil<Wide>(y, m, 1); }

[[nodiscard]] std::unexpected<Error> OutOfRange() {
  return Fail("time out of range: outside the years 0000 to 9999",
              errors::Code::kInvalidArgument);
}

// Splits `t` in its own zone and returns false when the C library cannot, for instance because the
// year does not fit the int in tm. The fraction of the second plays no part.
bool Broken(const Time& t, std::tm& out) {
  const std::time_t s = static_cast<std::time_t>(t.unix);
  if (t.location == Location::kUTC) return gmtime_r(&s, &out) != nullptr;
  // localtime_r, unlike localtime, is not required to call tzset itself.
  EnsureZoneLoaded();
  return localtime_r(&s, &out) != nullptr;
}

// The construction on wide fields: carry the month into the year, add the rest as seconds of wall
// time, then let the C library place that wall time in the zone.
Result<Time> Construct(Wide year, Wide month, Wide day, Wide hour, Wide minute, Wide second,
                       Location location = Location::kLocal) {
  // Months count from 0 while carrying. Month 14 gives m0 = 13, so one year is added and month 2
  // remains; month 0 gives m0 = -1, so one year is taken off and month 12 remains.
  const Wide m0 = month - 1;
  year += FloorDiv(m0, 12);
  month = m0 - FloorDiv(m0, 12) * 12 + 1;
  // The spare year on either side lets the smaller fields bring the date back: year 10000, month
  // 1, day 0 is 31 December 9999 and passes the exact check below.
  if (year < kMinYear - 1 || year > kMaxYear + 1) return OutOfRange();  // keeps the sums small
  const Wide days = DaysFromCivil(year, month) + (day - 1);
  // The smaller fields need no carrying of their own, as each just adds seconds: minute 90 adds
  // 5400 and comes out as 01:30.
  const Wide wall = days * 86400 + hour * 3600 + minute * 60 + second;
  const Wide lo = DaysFromCivil(kMinYear, 1) * 86400;
  const Wide hi = DaysFromCivil(kMaxYear + 1, 1) * 86400;
  // Past this check the wall time lies within about 2.6e11 seconds of 1970, so the cast to 64 bits
  // loses nothing.
  if (wall < lo || wall >= hi) return OutOfRange();

  const int64_t w = static_cast<int64_t>(wall);
  // Floor division keeps secs within 0 to 86399 before 1970 too: w = -1 gives day -1 and second
  // 86399, which is 23:59:59.
  const int64_t wdays = static_cast<int64_t>(FloorDiv(w, 86400));
  const int64_t secs = w - wdays * 86400;
  const civil::Date c = civil::CivilFromDays(wdays);
  std::tm tm{};
  // The fields are back in their ranges by now, which matters because tm holds ints and the
  // caller's values are 64 bits wide.
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = static_cast<int>(c.month - 1);
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_min = static_cast<int>(secs / 60 % 60);
  tm.tm_sec = static_cast<int>(secs % 60);
  // Lets mktime decide whether daylight saving applies; a fixed 0 or 1 could move the result by an
  // hour.
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // stays -1 only when the C library fails
  std::time_t t;
  if (location == Location::kUTC) {
    t = timegm(&tm);
  } else {
    EnsureZoneLoaded();
    t = mktime(&tm);
  }
  // The returned time cannot serve as the failure sign, because -1 is also the valid instant
  // 1969-12-31 23:59:59 UTC. On success the weekday has been overwritten with 0 to 6.
  if (tm.tm_wday == -1) return OutOfRange();
  // A daylight-saving shift at the very edge of the calendar could still cross it.
  if (tm.tm_year + 1900 < kMinYear || tm.tm_year + 1900 > kMaxYear) return OutOfRange();
  return Time{static_cast<int64_t>(t), 0, location};
}

Time SystemNow() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // Floor rather than a truncating cast keeps nanos non-negative before the epoch: -0.25 s becomes
  // -1 s and 750000000 ns.
  const auto s = std::chrono::floor<std::chrono::seconds>(d);
  return Time{s.count(), static_cast<int32_t>(std::chrono::nanoseconds(d - s).count()),
              Location::kLocal};
}

}  // namespace

// A failed conversion yields the default Fields, recognisable by month 0, which a successful one
// cannot produce.
Fields FieldsOf(const Time& t) {
  std::tm tm{};
  if (!Broken(t, tm)) return Fields{};
  return Fields{tm.tm_year + int64_t{1900}, tm.tm_mon + int64_t{1}, tm.tm_mday, tm.tm_hour,
                tm.tm_min,                  tm.tm_sec,              tm.tm_wday};
}

Result<Time> Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                  int64_t second, Location location) {
  return Construct(year, month, day, hour, minute, second, location);
}

// Moves the instant, not the calendar fields, so 86400 seconds across a daylight-saving change
// land on a different wall-clock hour.
Result<Time> AddSeconds(const Time& t, int64_t seconds) {
  int64_t sum;
  if (__builtin_add_overflow(t.unix, seconds, &sum)) return OutOfRange();
  const Time moved{sum, 0, Location::kLocal};
  std::tm tm{};
  // Converted only to learn the local year, since the range applies to the date as shown and not
  // to the instant.
  if (!Broken(moved, tm)) return OutOfRange();
  const int64_t year = tm.tm_year + int64_t{1900};
  if (year < kMinYear || year > kMaxYear) return OutOfRange();
  return moved;
}

std::string TimeText(const Time& t) {
  const Fields f = FieldsOf(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

Time Now() {
  // Loaded once, so a concurrent SetClockForTest cannot clear the pointer between the test and the
  // call.
  const ClockFunc clock = g_clock.load(std::memory_order_acquire);
  Time t = clock != nullptr ? clock() : SystemNow();
  t.location = Location::kLocal;
  return t;
}

void SetClockForTest(ClockFunc clock) { g_clock.store(clock, std::memory_order_release); }

// The constructors set at most one of pinned_ and read_; a function installed by SetClockForTest
// therefore reaches only a Clock with neither. A pinned instant loses its fraction here.
Time Clock::Now() const {
  if (pinned_) return Time{pinned_->unix, 0, Location::kLocal};
  if (read_ != nullptr) {
    Time t = read_();
    t.location = Location::kLocal;
    return t;
  }
  return timex::Now();
}

Reading Clock::Read() const {
  const ClockFunc seam = g_clock.load(std::memory_order_acquire);
  // With nothing in front of the system clock, one reading serves as both sides and `ahead` is
  // exactly zero; two readings would differ by the time between them.
  if (!pinned_ && read_ == nullptr && seam == nullptr) return Reading{SystemNow(), {}};
  const Time now = Now();
  const Time system = SystemNow();
  // Either part may be negative. A clock at 100 s against a system clock at 97 s and 400000000 ns
  // gives 3 s - 0.4 s = 2.6 s.
  const auto ahead = std::chrono::seconds(now.unix - system.unix) +
                     std::chrono::nanoseconds(int64_t{now.nanos} - system.nanos);
  return Reading{now, ahead};
}

// The static's initialiser runs once, and concurrent first callers wait for it, so they see the
// same name.
const Zone& Zone::Process() {
  static const Zone zone = [] {
    const char* tz = std::getenv("TZ");
    tzset();
    g_zone_read.store(true, std::memory_order_release);
    // The name is copied, as a later setenv may invalidate the pointer getenv returned.
    return Zone{tz != nullptr ? tz : ""};
  }();
  return zone;
}

bool Zone::SetProcess(const std::string& name) {
  // Too late to change TZ, but asking for the name already in force still succeeds.
  if (g_zone_read.load(std::memory_order_acquire)) return Process().name == name;
  ::setenv("TZ", name.c_str(), 1);
  // Forces the read at once, which fixes the zone, and answers from the name actually read.
  return Process().name == name;
}

bool Zone::Known() const {
  std::string_view n = name;
  if (!n.empty() && n.front() == ':') n.remove_prefix(1);
  if (n.empty()) return true;
  // A POSIX rule carries its offset in digits; a zone name is a file of the database.
  if (n.find_first_of("0123456789") != std::string_view::npos && n.find('/') == std::string_view::npos) {
    return true;
  }
  if (n.find("..") != std::string_view::npos) return false;
  const char* dir = std::getenv("TZDIR");
  const std::string path =
      n.front() == '/' ? std::string(n) : std::string(dir != nullptr && *dir ? dir : "/usr/share/zoneinfo") + "/" + std::string(n);
  return ::access(path.c_str(), R_OK) == 0;
}

std::string Zone::Describe() const {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  EnsureZoneLoaded();
  if (localtime_r(&now, &tm) == nullptr) return name.empty() ? "system" : name;
  const long off = tm.tm_gmtoff;
  // The sign is split off before dividing: -12600 gives a = 12600 and "-03:30", while the signed
  // value would give -3 and -30.
  const long a = off < 0 ? -off : off;
  return fmt::format("{} ({}, {}{:02}:{:02})", name.empty() ? "system" : name,
                     tm.tm_zone != nullptr ? tm.tm_zone : "?", off < 0 ? '-' : '+', a / 3600,
                     a / 60 % 60);
}

Result<Time> GetUnixToNewTimeDay(const Clock& clock, int64_t i) {
  const Fields c = FieldsOf(clock.Now());
  // Widened before the addition, since a 64-bit sum could overflow before Construct checks it. On
  // 30 January, i = 3 gives day 33, which is 2 February.
  return Construct(c.year, c.month, Wide{c.day} + i, 0, 0, 0);
}
Result<Time> GetUnixToNewTimeDay(int64_t i) { return GetUnixToNewTimeDay(Clock::Process(), i); }

Result<Time> GetUnixToOldYearTime(const Clock& clock, int64_t i, int64_t month) {
  const Fields c = FieldsOf(clock.Now());
  // In March 2024, i = 1 and month = 4 give year 2023, month -1, which is November 2022.
  return Construct(Wide{c.year} - i, Wide{c.month} - month, 1, 0, 0, 0);
}
Result<Time> GetUnixToOldYearTime(int64_t i, int64_t month) {
  return GetUnixToOldYearTime(Clock::Process(), i, month);
}

Result<Time> GetLastServeralHoursFromZero(const Clock& clock, int64_t i) {
  const Fields c = FieldsOf(clock.Now());
  return Construct(c.year, c.month, c.day, Wide{c.hour} - i, 0, 0);
}
Result<Time> GetLastServeralHoursFromZero(int64_t i) {
  return GetLastServeralHoursFromZero(Clock::Process(), i);
}

Result<Time> GetLastServeralMinuteFromZero(const Clock& clock, int64_t i) {
  const Fields c = FieldsOf(clock.Now());
  return Construct(c.year, c.month, c.day, c.hour, Wide{c.minute} - i, 0);
}
Result<Time> GetLastServeralMinuteFromZero(int64_t i) {
  return GetLastServeralMinuteFromZero(Clock::Process(), i);
}

// Like the other functions with a reference time, this one reads the fields in the reference's own
// zone and builds the result as local wall-clock time.
Result<Time> GetFutureDayTime(const Time& referTime, int64_t i) {
  const Fields r = FieldsOf(referTime);
  return Construct(r.year, r.month, Wide{r.day} + i, r.hour, r.minute, r.second);
}

Result<Time> GetFutureMonthTime(const Time& referTime, int64_t i) {
  const Fields r = FieldsOf(referTime);
  // The day is not clamped to the target month: 31 January plus 1 is 31 February, which carries to
  // 3 March, or 2 March in a leap year.
  return Construct(r.year, Wide{r.month} + i, r.day, r.hour, r.minute, r.second);
}

Result<Time> GetFutureYearTime(const Time& referTime, int64_t i) {
  const Fields r = FieldsOf(referTime);
  return Construct(Wide{r.year} + i, r.month, r.day, r.hour, r.minute, r.second);
}

Result<Time> GetFutureHourTime(const Time& referTime, int64_t i) {
  const Fields r = FieldsOf(referTime);
  // Hours are added to the wall clock, so across a daylight-saving change the elapsed time can
  // differ from i hours, unlike with AddSeconds.
  return Construct(r.year, r.month, r.day, Wide{r.hour} + i, r.minute, r.second);
}

Result<Time> GetFutureMinuteTime(const Time& referTime, int64_t i) {
  const Fields r = FieldsOf(referTime);
  return Construct(r.year, r.month, r.day, r.hour, Wide{r.minute} + i, r.second);
}

Result<Time> GetFutureDayTimeSpecific(const Time& referTime, int64_t i, int64_t hour,
                                      int64_t minute, int64_t second) {
  const Fields r = FieldsOf(referTime);
  return Construct(r.year, r.month, Wide{r.day} + i, hour, minute, second);
}

Result<Time> GetFutureMonthTimeSpecific(const Time& referTime, int64_t i, int64_t day,
                                        int64_t hour, int64_t minute, int64_t second) {
  const Fields r = FieldsOf(referTime);
  return Construct(r.year, Wide{r.month} + i, day, hour, minute, second);
}

Result<Time> GetFutureYearTimeSpecific(const Time& referTime, int64_t i, int64_t month,
                                       int64_t day, int64_t hour, int64_t minute,
                                       int64_t second) {
  const Fields r = FieldsOf(referTime);
  return Construct(Wide{r.year} + i, month, day, hour, minute, second);
}

Result<Time> GetFutureHourTimeSpecific(const Time& referTime, int64_t i, int64_t minute,
                                       int64_t second) {
  const Fields r = FieldsOf(referTime);
  return Construct(r.year, r.month, r.day, Wide{r.hour} + i, minute, second);
}

Result<Time> GetFutureMinuteTimeSpecific(const Time& referTime, int64_t i, int64_t second) {
  const Fields r = FieldsOf(referTime);
  // The given second may lie outside its range: reference 10:05, i = 1 and second = -1 give
  // 10:05:59.
  return Construct(r.year, r.month, r.day, r.hour, Wide{r.minute} + i, second);
}

}  // namespace rowlark::service::util::timex
