// What a conversion of the settings tells whoever watches it (the preview tool): every string,
// every reference and every evaluation. The job's observer (service/flow/job/env.h) is one of these.
#pragma once

#include <string_view>

#include "service/errors/error.h"
#include "service/flow/js/engine.h"
#include "service/flow/template/path.h"
#include "service/util/json/json.h"

namespace rowlark::service::flow {

// Where the value of a reference came from.
enum class ReferenceSource {
  kVariable,        // the process variables
  kClock,           // "#$time"
  kPlatform,        // a system variable or a referenced record, read through the REST services
  kKeptUnresolved,  // a platform form the observer asked to keep as its "${...}" text
};

// Watches the conversion of the settings step by step. Called on the converting thread only; a
// conversion without an observer behaves exactly the same.
class ConvertObserver {
 public:
  virtual ~ConvertObserver() = default;
  // A settings string at `location` (member names and list positions joined by ".") is next.
  virtual void StringStarted(std::string_view location, std::string_view text) {}
  // One reference and what it resolved to; `result` is empty when the lookup failed.
  virtual void Reference(std::string_view match, std::string_view path, ReferenceSource source,
                         const PathResult* result) {}
  // The rewritten text was evaluated: its value, or the engine's failure (the text then remains).
  // `route` tells in words how the engine reached it (the outcome does not depend on it).
  virtual void Evaluated(std::string_view program, const Result<json::Value>& outcome,
                         std::string_view route) {}
  // The string's converted value, or the failure that ends the conversion.
  virtual void StringDone(const Result<json::Value>& value) {}
  // True: system variables and referenced records are not requested; each such reference stays
  // as its "${...}" text (the clock and the process variables still answer).
  virtual bool KeepPlatformReferences() const { return false; }
};

}  // namespace rowlark::service::flow
