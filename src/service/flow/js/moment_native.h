// The Moment.js calls that settings strings make most, answered without the engine: `moment()` or
// `moment('<ISO date>')`, then `add`, `subtract`, `startOf`, `endOf`, then `format(...)`,
// `valueOf()`, `unix()`, `toISOString()`, `toJSON()` or nothing (the moment's ISO text), on
// literals. The answer is the completion value Moment.js 2.29.1 gives in a new context whose local
// time zone is `zone`, and there is one only where the zone's offset from UTC is the same whole
// number of minutes over every date the chain touches (two days either side included), so that
// local time is UTC shifted by a constant. Any other text, argument, unit or format token, a format
// that names a property of Object.prototype (Moment.js looks formats up in a plain object), any
// value outside the years 1000-9999, a change of offset within the span, and any text longer than
// 1 KB gets no answer, and the engine runs the text (under its time and heap limits, which this
// does not need within that size). Pure apart from `now`; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/util/json/json.h"

namespace rowlark::service::flow::js {

// A zone of the time-zone database V8's Date reads (ICU's), as local time needs it. Immutable;
// safe to share between threads.
class LocalZone {
 public:
  // ICU's default zone, the one V8's Date uses (from TZ, else /etc/localtime); nullptr when ICU
  // does not know it.
  static std::shared_ptr<const LocalZone> Default();
  // The zone of an IANA id such as "Asia/Shanghai" or "UTC"; nullptr for an id ICU does not know.
  static std::shared_ptr<const LocalZone> Open(std::string_view id);

  ~LocalZone();
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

  // The offset (local time minus UTC, in milliseconds) in effect at every instant of
  // [from_ms, to_ms] (UTC milliseconds since the epoch), or none when the zone's rules change
  // within it (a change that keeps the offset counts too).
  std::optional<int64_t> FixedOffsetMs(int64_t from_ms, int64_t to_ms) const;

  const std::string& id() const { return id_; }

 private:
  struct Rules;
  LocalZone(std::unique_ptr<const Rules> rules, std::string id);

  std::unique_ptr<const Rules> rules_;
  std::string id_;
};

// `now` reads the clock in milliseconds as JavaScript's Date.now() does (a fraction is floored
// here); it is called once, and only for `moment()`.
std::optional<json::Value> MomentCallNative(std::string_view source, double (*now)(), const LocalZone& zone);

}  // namespace rowlark::service::flow::js
