// Calendar arithmetic in the process's local time zone (TZ) and a parser for date texts.
//
// Every construction takes year, month, day, hour, minute and second fields that may lie outside
// their ranges and normalises them the way a calendar carries (month 13 is January of the next
// year, day 0 the last day of the month before, hour -1 23:00 of the day before), reading the sum
// as local wall-clock time; times that fall in a daylight-saving gap or overlap get whatever the C
// library's mktime gives. Results are whole seconds. A result outside the years 0000 to 9999 (the
// range a time text can show) is an error rather than a wrapped-around date.
//
// The four functions without a reference time read a clock once per call: the one given, or the
// process clock (a process-wide seam that tests replace). Everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"

namespace rowlark::service::util::timex {

// The zone a time's fields are read in.
enum class Location { kLocal, kUTC };

// An instant, and the zone it is shown in.
struct Time {
  int64_t unix = 0;   // whole seconds since the epoch
  int32_t nanos = 0;  // fraction of the second, 0 to 999999999
  Location location = Location::kLocal;

  friend bool operator==(const Time&, const Time&) = default;
};

// A time's calendar fields in its own zone.
struct Fields {
  int64_t year = 0;
  int64_t month = 0;  // 1 to 12
  int64_t day = 0;
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  int weekday = 0;  // 0 Sunday to 6 Saturday
};
Fields FieldsOf(const Time& t);

// The calendar construction, in `location` (normally the local zone).
[[nodiscard]] Result<Time> Date(int64_t year, int64_t month, int64_t day, int64_t hour,
                                int64_t minute, int64_t second,
                                Location location = Location::kLocal);

// `t` moved by whole seconds, fraction dropped, shown in the local zone.
[[nodiscard]] Result<Time> AddSeconds(const Time& t, int64_t seconds);

// "2006-01-02 15:04:05" form of `t` in its own zone: zero-padded, four-digit year, no fraction.
std::string TimeText(const Time& t);

// --- the clock ---
using ClockFunc = Time (*)();
// One reading of the clock (the system clock unless a test set another), in the local zone.
Time Now();
// Tests install a clock; nullptr restores the system clock.
void SetClockForTest(ClockFunc clock);

// One reading of a job's clock, taken once as the job starts: the instant every "now" of the job
// is (the phrases, ${#$time}), and how far it lies ahead of the system clock at that moment. The
// interpreter's clock adds `ahead` to the system clock, so it starts from the same instant and
// then runs on with real time (a busy loop still ends). The worker's `ahead` is zero.
struct Reading {
  Time now;
  std::chrono::nanoseconds ahead{0};
};

// Where a job's "now" comes from: the process clock, one instant pinned for every job (a dry run
// at a chosen time), or, for tests, a function read at each reading. A small value, cheap to copy.
class Clock {
 public:
  static Clock Process() { return Clock(); }
  static Clock Pinned(Time at) { return Clock(at); }
  static Clock ReadThrough(ClockFunc read) { return Clock(read); }
  // One reading, in the local zone.
  Time Now() const;
  // One reading and its distance from the system clock.
  Reading Read() const;

 private:
  Clock() = default;
  explicit Clock(Time at) : pinned_(at) {}
  explicit Clock(ClockFunc read) : read_(read) {}
  std::optional<Time> pinned_;
  ClockFunc read_ = nullptr;
};

// The zone local times are read and written in: the process's TZ, read once, at its first use
// (the start logs it; nothing reads TZ again). The C library's local time follows it, and so does
// the interpreter's (its time zone library reads the same TZ when it starts, after this).
struct Zone {
  // TZ as read ("" when unset: the system's zone, /etc/localtime).
  std::string name;
  static const Zone& Process();
  // Sets TZ for the process before anything has read the zone; false (and nothing changed) once
  // it has been read.
  [[nodiscard]] static bool SetProcess(const std::string& name);
  // What the start line shows: the name (or "system"), the zone's abbreviation and its offset now,
  // e.g. "Asia/Shanghai (CST, +08:00)".
  std::string Describe() const;
  // False when the name is neither a zone of the system's zone database nor a POSIX rule ("CST-8"):
  // the C library then computes in UTC, which a misspelt TZ must not do unnoticed.
  bool Known() const;
};

// --- from the clock (`clock`, or the process clock without one) ---
// Midnight `i` days after today.
[[nodiscard]] Result<Time> GetUnixToNewTimeDay(const Clock& clock, int64_t i);
[[nodiscard]] Result<Time> GetUnixToNewTimeDay(int64_t i);
// Midnight of day 1 of month (clock month - month) of year (clock year - i).
[[nodiscard]] Result<Time> GetUnixToOldYearTime(const Clock& clock, int64_t i, int64_t month);
[[nodiscard]] Result<Time> GetUnixToOldYearTime(int64_t i, int64_t month);
// Today, hour (clock hour - i), 00:00.
[[nodiscard]] Result<Time> GetLastServeralHoursFromZero(const Clock& clock, int64_t i);
[[nodiscard]] Result<Time> GetLastServeralHoursFromZero(int64_t i);
// Today, the clock's hour, minute (clock minute - i), second 0.
[[nodiscard]] Result<Time> GetLastServeralMinuteFromZero(const Clock& clock, int64_t i);
[[nodiscard]] Result<Time> GetLastServeralMinuteFromZero(int64_t i);

// --- from a reference time: its fields with `i` added to one of them ---
[[nodiscard]] Result<Time> GetFutureDayTime(const Time& referTime, int64_t i);
[[nodiscard]] Result<Time> GetFutureMonthTime(const Time& referTime, int64_t i);
[[nodiscard]] Result<Time> GetFutureYearTime(const Time& referTime, int64_t i);
[[nodiscard]] Result<Time> GetFutureHourTime(const Time& referTime, int64_t i);
[[nodiscard]] Result<Time> GetFutureMinuteTime(const Time& referTime, int64_t i);
// ... and the smaller fields given explicitly.
[[nodiscard]] Result<Time> GetFutureDayTimeSpecific(const Time& referTime, int64_t i, int64_t hour,
                                                    int64_t minute, int64_t second);
[[nodiscard]] Result<Time> GetFutureMonthTimeSpecific(const Time& referTime, int64_t i, int64_t day,
                                                      int64_t hour, int64_t minute, int64_t second);
[[nodiscard]] Result<Time> GetFutureYearTimeSpecific(const Time& referTime, int64_t i, int64_t month,
                                                     int64_t day, int64_t hour, int64_t minute,
                                                     int64_t second);
[[nodiscard]] Result<Time> GetFutureHourTimeSpecific(const Time& referTime, int64_t i,
                                                     int64_t minute, int64_t second);
[[nodiscard]] Result<Time> GetFutureMinuteTimeSpecific(const Time& referTime, int64_t i,
                                                       int64_t second);

// --- date texts ---
// A parse layout: field codes and literal text. Literals are held apart from the fields, so an
// offset text copied from the input can never be mistaken for a field.
struct LayoutElem {
  enum class Kind { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kLiteral };
  Kind kind = Kind::kLiteral;
  std::string literal;  // kLiteral only
  int digits = 0;       // kFraction only

  friend bool operator==(const LayoutElem&, const LayoutElem&) = default;
};
struct Layout {
  std::vector<LayoutElem> elems;
  // Readable form: YYYY-MM-DD hh:mm:ss, a fraction as "." and one 0 per digit, literals as they are.
  std::string String() const;
  friend bool operator==(const Layout&, const Layout&) = default;
};

// The layout for `data`, chosen from its length and whether it holds "T" or "Z".
Layout FormatTimeFormat(std::string_view data);

// The time `value` denotes under `layout`, read as wall-clock time of `location`. A "Z" or an
// offset in the layout is literal text and never shifts the time.
[[nodiscard]] Result<Time> ConvertStringToTime(const Layout& layout, std::string_view value,
                                               Location location);

}  // namespace rowlark::service::util::timex
