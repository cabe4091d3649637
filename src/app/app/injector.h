// Start-up wiring: builds every component from the configuration in a fixed order and hands back
// the object graph with one cleanup that releases the components newest first. Main thread only.
#pragma once

#include <memory>

#include "service/context/cleanup.h"
#include "service/errors/error.h"

namespace rowlark::app {

struct Injector {
  // Opens the job worker on the object graph; returns once the worker runs.
  [[nodiscard]] Status Open();
};

// A failure releases what was built before it, newest first, and returns the constructor's error.
[[nodiscard]] Result<service::Component<Injector>> BuildInjector();

}  // namespace rowlark::app
