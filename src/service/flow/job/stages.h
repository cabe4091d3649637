// A job is one declared, ordered list of named stages run against one environment: each stage is
// a function of the job's state and the environment, and a failing stage ends the job under its
// own name. The worker runs a whole list; a dry run runs the same list up to where it stops.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "service/errors/error.h"
#include "service/flow/job/env.h"

namespace rowlark::service::flow {

template <class State>
struct Stage {
  // Short and stable: the logs, the dry run and the failure metrics know a stage by it.
  std::string_view name;
  Status (*run)(State& state, const JobEnv& env);
};

// The stage a job failed in, and the failure (its message is the one the job is failed with).
struct StageFailure {
  std::string_view stage;
  Error error;
};
using StagesOutcome = std::expected<void, StageFailure>;

// Runs `stages` in order from the one named `from` (empty: the first) up to, not including, the
// one named `until` (empty: to the end); the first failure ends the run. The observer sees every
// stage start and end.
template <class State>
StagesOutcome RunStages(std::span<const Stage<State>> stages, State& state, const JobEnv& env,
                        std::string_view from = {}, std::string_view until = {}) {
  bool started = from.empty();
  for (const Stage<State>& stage : stages) {
    if (!started && stage.name != from) continue;
    started = true;
    if (!until.empty() && stage.name == until) break;
    env.Watch().StageStarted(stage.name);
    Status done = stage.run(state, env);
    env.Watch().StageEnded(stage.name, done);
    if (!done) return std::unexpected(StageFailure{stage.name, std::move(done.error())});
  }
  return {};
}

}  // namespace rowlark::service::flow
