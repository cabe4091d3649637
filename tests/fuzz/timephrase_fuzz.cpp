// The relative time-phrase resolver and the date layouts. Input: eight bytes pick the job's
// timeNow (any second of the years 1-9999), the rest is the phrase. Bounds, when given, are time
// texts; the parser never reads past its layout.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/bll/timephrase/timephrase.h"
#include "service/logger/logger.h"
#include "service/util/timex/timex.h"

namespace bll = rowlark::app::bll;
namespace tx = rowlark::service::util::timex;

namespace {

constexpr int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z

bool IsTimeText(const std::string& s) {
  if (s.size() != 19) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The resolver's debug lines and log lines would drown the fuzzer's own output.
  rowlark::service::logger::SetLevel(-1);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  ::setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t pick;
  std::memcpy(&pick, data, 8);
  const int64_t unix = kFirst + static_cast<int64_t>(pick % static_cast<uint64_t>(kLast - kFirst + 1));
  const tx::Time now{unix, 0, tx::Location::kLocal};
  const std::string_view phrase(reinterpret_cast<const char*>(data) + 8, size - 8);

  static const rowlark::service::Context ctx = rowlark::service::Context::Background();
  const rowlark::service::flow::JobEnv env{ctx, tx::Reading{now}, nullptr,
                                           rowlark::service::flow::DebugSink::kNowhere};
  const auto outcome = bll::resolveTimePhrase(phrase, now, "fuzz", env);
  if (outcome.kind == bll::TimePhraseOutcome::Kind::kRange && !outcome.start.empty() &&
      (!IsTimeText(outcome.start) || !IsTimeText(outcome.end))) {
    std::fprintf(stderr, "timephrase_fuzz: bounds %s / %s\n", outcome.start.c_str(), outcome.end.c_str());
    std::abort();
  }

  const tx::Layout layout = tx::FormatTimeFormat(phrase);
  (void)layout.String();
  for (auto location : {tx::Location::kLocal, tx::Location::kUTC}) {
    auto t = tx::ConvertStringToTime(layout, phrase, location);
    if (t) (void)tx::TimeText(*t);
  }
  return 0;
}
