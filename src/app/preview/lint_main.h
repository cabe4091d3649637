// The command `rowlark-preview lint ARGS...`: checks BPMN models, prints the findings, and returns
// the exit status (see lint.h). Runs on the calling thread; it owns standard output while it runs.
#pragma once

#include <string>
#include <vector>

namespace rowlark::app::preview::lint {

int Main(const std::vector<std::string>& args);

}  // namespace rowlark::app::preview::lint
