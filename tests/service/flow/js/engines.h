// Engines and outcomes for the engine's tests.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/flow/js/engine.h"

namespace rowlark::service::flow::js::testing {

inline std::shared_ptr<Engine> MakeEngine(Options options = {}) {
  auto engine = Engine::Create(std::move(options));
  EXPECT_TRUE(engine.has_value()) << engine.error().Message();
  return engine ? *engine : nullptr;
}

// An engine without tiers: every string in a new context after the libraries (or, when it may
// declare something, as the literal one program). The literal one program itself, for any string,
// is Engine::OneProgramForTest.
inline std::shared_ptr<Engine> MakeReferenceEngine() {
  Options options;
  options.tiers = false;
  return MakeEngine(std::move(options));
}

// A result as one comparable text.
inline std::string Outcome(const Result<json::Value>& r) {
  if (!r) return "error: " + r.error().Message();
  return "value: " + json::Marshal(*r).value_or("?");
}

}  // namespace rowlark::service::flow::js::testing
