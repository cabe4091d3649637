// An in-process stand-in for the workflow gateway, speaking the real protocol on 127.0.0.1. It
// keeps scripted jobs and behaves as a gateway does: activations are long polls answered in one
// message per partition, a job reserved past its deadline is handed out again, a failed job with
// retries left comes back after its back-off, completed jobs are gone (NOT_FOUND), and a stopped
// double is simply not there (clients see UNAVAILABLE). Every request is recorded. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "gateway.pb.h"
#include "service/errors/error.h"

namespace rowlark::testing::gateway {

struct JobSpec {
  std::string type = "searchExTableRecord";
  std::string customHeaders = "{}";
  std::string variables = "{}";
  int32_t retries = 3;
  std::string elementId = "task";
  std::string bpmnProcessId = "process";
};

enum class JobState { kAvailable, kActivated, kCompleted, kFailed, kIncident };

struct Activation {
  gateway_protocol::ActivateJobsRequest request;
  std::chrono::steady_clock::time_point at;
  int jobsSent = 0;
  int messagesSent = 0;
  grpc::StatusCode status = grpc::StatusCode::OK;
  std::string authorization;  // the request's "authorization" metadata
};

// A CompleteJob or FailJob request and how the double answered it.
struct Answer {
  std::string rpc;  // "CompleteJob" or "FailJob"
  int64_t jobKey = 0;
  std::string variables;     // CompleteJob
  int32_t retries = 0;       // FailJob
  std::string errorMessage;  // FailJob
  int64_t retryBackOff = 0;  // FailJob
  grpc::StatusCode status = grpc::StatusCode::OK;
  std::optional<JobSpec> job;  // the job it named, when known
  int64_t activatedAt = 0;     // epoch ms of the named job's latest activation (0: unknown)
  int64_t at = 0;              // epoch ms of the answer
};

class GatewayDouble {
 public:
  struct Options {
    int port = 0;  // 0: any free port (kept across restarts)
    std::chrono::milliseconds defaultLongPoll{10000};
    int partitions = 4;  // jobs are spread over partitions; keys of partition 4 exceed 2^53
    // False: the variables of answers and of completed jobs are not kept (long runs), only
    // passed to the OnAnswer callback.
    bool keepVariables = true;
  };

  GatewayDouble();
  explicit GatewayDouble(Options options);
  ~GatewayDouble();
  GatewayDouble(const GatewayDouble&) = delete;
  GatewayDouble& operator=(const GatewayDouble&) = delete;

  [[nodiscard]] Status Start();
  // Ends held polls with OK, then shuts the server down.
  void Stop();
  int Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"

  int64_t AddJob(JobSpec job);
  // The next `n` activations end at once with `code` (RESOURCE_EXHAUSTED, UNAVAILABLE, ...).
  void FailNextActivations(int n, grpc::StatusCode code, std::string message);
  // The next `n` complete or fail requests are refused with `code` (RESOURCE_EXHAUSTED,
  // UNAVAILABLE, ...) and change nothing.
  void RefuseNextAnswers(int n, grpc::StatusCode code);
  // Called for each CompleteJob or FailJob request, after it was answered.
  void OnAnswer(std::function<void(const Answer&)> callback);

  std::vector<Activation> Activations() const;
  std::vector<Answer> Answers() const;
  std::optional<JobState> State(int64_t key) const;
  // The most jobs that were reserved (activated, not yet answered) at one time.
  int PeakActivated() const;
  // Waits until `n` complete or fail requests were accepted; false on timeout.
  bool WaitForAccepted(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rowlark::testing::gateway
