// What the engine's fuzz targets share: engines sized for libFuzzer, outcomes as comparable texts,
// property names assembled at run time, a fixed wall clock and V8's leak suppression. Included by
// one translation unit per target (it defines the C library's gettimeofday for that binary).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <sys/time.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "service/flow/js/engine.h"

namespace rowlark::fuzz {

inline std::shared_ptr<service::flow::js::Engine> MakeEngine(bool tiers, const char* target) {
  service::flow::js::Options options;
  // Generous for the small programs made here (a loop runs at most 50 times), so that a time
  // limit is never a matter of luck; kept small so that two isolates stay within the RSS limit.
  options.timeout = std::chrono::milliseconds(5000);
  options.heapLimitMb = 64;
  options.tiers = tiers;
  auto engine = service::flow::js::Engine::Create(options);
  if (!engine) {
    std::fprintf(stderr, "%s: %s\n", target, engine.error().Message().c_str());
    std::abort();
  }
  return *engine;
}

inline std::string Outcome(const Result<service::json::Value>& r) {
  if (!r) return "error: " + r.error().Message();
  return "value: " + service::json::Marshal(*r).value_or("?");
}

// A string expression whose value is `name`, built by Lodash functions that read no state of
// their own, so that a text of library calls reaches the name without holding it: `_.join` of two
// pieces, `_.replace` of a stand-in character, or a change of case.
inline std::string LodashNameExpression(FuzzedDataProvider& in, std::string_view name) {
  const std::string n(name);
  const size_t half = n.size() / 2;
  const std::string a = n.substr(0, half), b = n.substr(half);
  switch (n.empty() ? 0 : in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return "_.join(['" + a + "', '" + b + "'], '')";
    case 1: {
      std::string stand_in = n;
      stand_in[half] = '#';
      return "_.replace('" + stand_in + "', '#', '" + n[half] + "')";
    }
    default: {
      std::string upper = n;
      bool lower = true;
      for (char& c : upper) {
        if (c >= 'A' && c <= 'Z') lower = false;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      if (lower) return "_.toLower('" + upper + "')";
      if (n[0] >= 'a' && n[0] <= 'z') return "_.lowerFirst('" + std::string(1, upper[0]) + n.substr(1) + "')";
      return "_.join(['" + a + "', '" + b + "'], '')";
    }
  }
}

// A string expression whose value is `name`, in one of up to `ways` + 1 forms: a literal (twice
// as likely), split in two, from character codes; with Lodash (LodashNameExpression); a template
// literal; an array's join. No form shows the name whole in the text but the literal.
inline std::string NameExpression(FuzzedDataProvider& in, std::string_view name, int ways = 6) {
  const std::string n(name);
  const size_t half = n.size() / 2;
  const std::string a = n.substr(0, half), b = n.substr(half);
  switch (in.ConsumeIntegralInRange(0, ways)) {
    case 0:
    case 1:
      return "'" + n + "'";
    case 2:
      return "'" + a + "' + '" + b + "'";
    case 3: {
      std::string codes;
      for (unsigned char c : n) codes += (codes.empty() ? "" : ", ") + std::to_string(c);
      return "String.fromCharCode(" + codes + ")";
    }
    case 4:
      return LodashNameExpression(in, name);
    case 5:
      return "`" + a + "${'" + b + "'}`";
    default:
      return "['" + a + "', '" + b + "'].join('')";
  }
}

}  // namespace rowlark::fuzz

// Date.now, new Date() and moment() read the wall clock through gettimeofday: a fixed clock makes
// two runs of a program alike (the watchdog and libFuzzer keep their own clocks).
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  tv->tv_sec = 1623715200;  // 2021-06-15T00:00:00Z
  tv->tv_usec = 0;
  return 0;
}

// V8 keeps the bookkeeping of its heap pages in memory it maps itself, which LeakSanitizer does not
// scan: what it allocates on the way would all read as leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:*libnode.so*\n"; }
