/*
 * Runs a gRPC gateway on the loopback address that hands out jobs scripted by a test and records
 * how the client deals with them. AddJob stores a job and wakes waiting ActivateJobs calls, which
 * reserve it through Take; CompleteJob and FailJob then check the reservation in FindActivated and
 * end in Answered, which records the answer, wakes waiters and runs the test's callback. One mutex
 * guards the shared state and one condition variable announces changes. No timer runs: Expire
 * applies deadlines and back-offs whenever jobs are about to be looked at.
 */
#include "gateway_double.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "gateway.grpc.pb.h"
#include "service/util/json/json.h"

namespace rowlark::testing::gateway {
namespace {

using Clock = std::chrono::steady_clock;
// A key holds the partition above bit 51 and a running number below it: the second job, on
// partition 2, gets 2 * 2^51 + 2.
constexpr int kPartitionBits = 51;

// Deadlines travel to the client as epoch milliseconds, hence the system clock here, while long
// polls are timed on the steady clock.
int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The retries left are kept apart from the scripted job, so a FailJob changes them without
// altering what the test asked for.
struct StoredJob {
  JobSpec scripted;
  int partition = 1;
  JobState state = JobState::kAvailable;
  int32_t retries = 0;
  std::string worker;
  int64_t deadline = 0;        // epoch ms, while activated
  int64_t availableFrom = 0;   // epoch ms, after a fail with back-off
  int64_t activatedAt = 0;     // epoch ms of the latest activation
};

// gRPC hands over metadata names in lower case, and values without a closing zero byte, so the
// length is passed along. A missing header gives an empty string.
std::string Authorization(const grpc::ServerContext* ctx) {
  auto it = ctx->client_metadata().find("authorization");
  if (it == ctx->client_metadata().end()) return {};
  return std::string(it->second.data(), it->second.size());
}

// Empty text and JSON null count as no variables. Arrays, plain values and text that does not
// parse are refused.
bool IsJsonObjectOrEmpty(const std::string& text) {
  if (text.empty()) return true;
  auto v = service::json::Unmarshal(text);
  return v && (v->is_object() || v->is_null());
}

}  // namespace

struct GatewayDouble::Impl final : gateway_protocol::Gateway::Service {
  Options options;
  int port = 0;
  std::unique_ptr<grpc::Server> server;

  // Mutable, because const methods such as State and WaitForAccepted lock and wait too.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool stopping = false;
  int64_t counter = 0;
  // Ordered by key and so by partition first: when a request asks for fewer jobs than there are,
  // those of partition 1 go out first.
  std::map<int64_t, StoredJob> jobs;
  std::vector<Activation> activations;
  std::vector<Answer> answers;
  // Counts answers that got OK, from either RPC, and is never lowered.
  size_t accepted = 0;
  int peak = 0;
  int pendingFailures = 0;
  grpc::StatusCode failureCode = grpc::StatusCode::OK;
  std::string failureMessage;
  std::function<void(const Answer&)> onAnswer;
  int pendingRefusals = 0;
  grpc::StatusCode refusalCode = grpc::StatusCode::OK;

  // A refusal asked for by the test, if one is pending. Called with `mu` held.
  std::optional<grpc::Status> Refusal() {
    // CompleteJob and FailJob draw on the same count, in the order their calls arrive.
    if (pendingRefusals == 0) return std::nullopt;
    --pendingRefusals;
    return grpc::Status(refusalCode, "refused by the test");
  }

  // Jobs reserved past their deadline return to the pool; so do failed jobs whose back-off ended.
  void Expire(int64_t now) {
    for (auto& [key, job] : jobs) {
      // A job taken at 5,000 with a timeout of 1,000 is free again from 6,000 on, that millisecond
      // included. Jobs in the incident state are not touched and stay there.
      if (job.state == JobState::kActivated && job.deadline <= now) job.state = JobState::kAvailable;
      if (job.state == JobState::kFailed && job.availableFrom <= now) job.state = JobState::kAvailable;
    }
  }

  int ActivatedCount() const {
    int n = 0;
    for (const auto& [key, job] : jobs) n += job.state == JobState::kActivated;
    return n;
  }

  // Reserves up to `max` jobs of the request's type; one response per partition visited.
  std::vector<gateway_protocol::ActivateJobsResponse> Take(const gateway_protocol::ActivateJobsRequest& req) {
    // Needs `mu` held. Expiring first lets a lapsed reservation be handed out again in this very
    // call.
    int64_t now = EpochMs();
    Expire(now);
    std::map<int, gateway_protocol::ActivateJobsResponse> byPartition;
    int taken = 0;
    for (auto& [key, job] : jobs) {
      // The limit counts jobs over all partitions, not per response.
      if (taken >= req.maxjobstoactivate()) break;
      if (job.state != JobState::kAvailable || job.scripted.type != req.type()) continue;
      job.state = JobState::kActivated;
      job.worker = req.worker();
      job.deadline = now + req.timeout();
      job.activatedAt = now;
      gateway_protocol::ActivatedJob wire;
      auto* j = &wire;
      j->set_key(key);
      j->set_type(job.scripted.type);
      j->set_processinstancekey(key + 1);
      j->set_bpmnprocessid(job.scripted.bpmnProcessId);
      j->set_processdefinitionversion(1);
      j->set_processdefinitionkey((int64_t{job.partition} << kPartitionBits) + 1);
      j->set_elementid(job.scripted.elementId);
      j->set_elementinstancekey(key + 2);
      j->set_customheaders(job.scripted.customHeaders);
      j->set_worker(req.worker());
      j->set_retries(job.retries);
      j->set_deadline(job.deadline);
      j->set_variables(job.scripted.variables);
      // The response carries each job as serialized bytes, not as a nested message.
      byPartition[job.partition].add_jobs(wire.SerializeAsString());
      ++taken;
    }
    // The number of reserved jobs rises only in this method, so measuring here catches every peak.
    // It counts all job types together.
    peak = std::max(peak, ActivatedCount());
    std::vector<gateway_protocol::ActivateJobsResponse> out;
    for (auto& [p, resp] : byPartition) out.push_back(std::move(resp));
    return out;
  }

  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gateway_protocol::ActivateJobsRequest* req,
                            grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer) override {
    Activation record;
    record.request = *req;
    record.at = Clock::now();
    record.authorization = Authorization(ctx);
    // Takes `mu` itself, so it must be called with the lock released or the thread would block on
    // itself. The record is added at the end, so a call still polling is not in Activations() yet.
    auto finish = [&](grpc::Status status) {
      std::lock_guard lock(mu);
      record.status = status.error_code();
      activations.push_back(record);
      return status;
    };

    if (req->type().empty() || req->worker().empty() || req->timeout() < 1 || req->maxjobstoactivate() < 1) {
      return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                 "expected a job type, a worker, a timeout and a number of jobs above zero"));
    }
    std::unique_lock lock(mu);
    // A scripted failure is answered at once, before any job is reserved, so the jobs remain for
    // the next call.
    if (pendingFailures > 0) {
      --pendingFailures;
      grpc::Status status(failureCode, failureMessage);
      lock.unlock();
      return finish(status);
    }
    // Zero means the default wait and a positive value is milliseconds. A negative one puts the
    // end in the past, and the loop then tries exactly once.
    auto longPoll = req->requesttimeout() == 0 ? options.defaultLongPoll
                                               : std::chrono::milliseconds(req->requesttimeout());
    auto until = Clock::now() + longPoll;
    std::vector<gateway_protocol::ActivateJobsResponse> batch;
    while (true) {
      batch = Take(*req);
      if (!batch.empty() || req->requesttimeout() < 0 || stopping || ctx->IsCancelled() ||
          Clock::now() >= until) {
        break;
      }
      // Waiting releases `mu`. The 20 ms limit is needed because a lapsed deadline, an ended
      // back-off or a cancelled call notifies nobody.
      changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Writing may block on a slow client, so other calls must be able to take the lock meanwhile.
    lock.unlock();
    for (const auto& resp : batch) {
      // Jobs that could not be written stay reserved until their deadline and are not counted as
      // sent.
      if (!writer->Write(resp)) break;
      record.jobsSent += resp.jobs_size();
      ++record.messagesSent;
    }
    return finish(grpc::Status::OK);
  }

  // The job an answer names, which must be activated: a completed job is gone, any other is not
  // reserved for anyone. Called with `mu` held.
  grpc::Status FindActivated(Answer& answer, std::map<int64_t, StoredJob>::iterator& it) {
    it = jobs.find(answer.jobKey);
    answer.at = EpochMs();
    // The job is copied into the answer even if the answer is then refused, so the record shows
    // which job it was. For an unknown key the copy stays empty.
    if (it != jobs.end()) {
      answer.job = it->second.scripted;
      answer.activatedAt = it->second.activatedAt;
    }
    if (it == jobs.end() || it->second.state == JobState::kCompleted) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("job {} not found", answer.jobKey));
    }
    if (it->second.state != JobState::kActivated) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          fmt::format("job {} is not activated", answer.jobKey));
    }
    return grpc::Status::OK;
  }

  // Records and publishes one answer; `status` is what the caller gets.
  grpc::Status Answered(Answer answer, std::unique_lock<std::mutex>& lock, grpc::Status status) {
    // Expects the lock held and returns with it released.
    answer.status = status.error_code();
    if (status.ok()) ++accepted;
    // Copied under the lock, because OnAnswer may replace the function once it is released.
    auto callback = onAnswer;
    if (options.keepVariables) {
      answers.push_back(answer);
    } else {
      // Only the stored record loses its variables; the callback below still gets the full answer.
      Answer kept = answer;
      kept.variables.clear();
      if (kept.job) kept.job->variables.clear();
      answers.push_back(std::move(kept));
    }
    // Released before the callback, which may then call the double, for example AddJob, without a
    // deadlock.
    lock.unlock();
    changed.notify_all();
    if (callback) callback(answer);
    return status;
  }

  grpc::Status CompleteJob(grpc::ServerContext*, const gateway_protocol::CompleteJobRequest* req,
                           gateway_protocol::CompleteJobResponse*) override {
    Answer answer;
    answer.rpc = "CompleteJob";
    answer.jobKey = req->jobkey();
    answer.variables = req->variables();
    std::unique_lock lock(mu);
    // A scripted refusal comes before the lookup: the job stays reserved and the record names no
    // job, just its key.
    if (auto refusal = Refusal()) return Answered(answer, lock, *refusal);
    Expire(EpochMs());
    auto it = jobs.end();
    if (auto refused = FindActivated(answer, it); !refused.ok()) return Answered(answer, lock, refused);
    // Bad variables leave the job activated, so the worker can still answer it before the
    // deadline.
    if (!IsJsonObjectOrEmpty(req->variables())) {
      return Answered(answer, lock, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                                 "expected variables to be a JSON object"));
    }
    it->second.state = JobState::kCompleted;
    // FindActivated has already copied the job into the answer, so clearing the stored one takes
    // nothing from the callback.
    if (!options.keepVariables) {
      it->second.scripted.variables.clear();
      it->second.scripted.customHeaders.clear();
    }
    return Answered(answer, lock, grpc::Status::OK);
  }

  grpc::Status FailJob(grpc::ServerContext*, const gateway_protocol::FailJobRequest* req,
                       gateway_protocol::FailJobResponse*) override {
    Answer answer;
    answer.rpc = "FailJob";
    answer.jobKey = req->jobkey();
    answer.retries = req->retries();
    answer.errorMessage = req->errormessage();
    answer.retryBackOff = req->retrybackoff();
    std::unique_lock lock(mu);
    if (auto refusal = Refusal()) return Answered(answer, lock, *refusal);
    int64_t now = EpochMs();
    Expire(now);
    auto it = jobs.end();
    if (auto refused = FindActivated(answer, it); !refused.ok()) return Answered(answer, lock, refused);
    it->second.retries = req->retries();
    // The worker's number replaces the old one. Above zero the job waits out its back-off, and a
    // back-off of zero frees it at the next Expire. At zero or below it becomes an incident and is
    // not handed out again.
    if (req->retries() > 0) {
      it->second.state = JobState::kFailed;
      it->second.availableFrom = now + req->retrybackoff();
    } else {
      it->second.state = JobState::kIncident;
    }
    return Answered(answer, lock, grpc::Status::OK);
  }

  grpc::Status Topology(grpc::ServerContext*, const gateway_protocol::TopologyRequest*,
                        gateway_protocol::TopologyResponse* resp) override {
    resp->set_clustersize(1);
    resp->set_partitionscount(options.partitions);
    resp->set_replicationfactor(1);
    resp->set_gatewayversion("double");
    auto* broker = resp->add_brokers();
    broker->set_host("127.0.0.1");
    broker->set_port(port);
    // Partitions are numbered from 1, as in AddJob, and the one broker holds them all.
    for (int p = 1; p <= options.partitions; ++p) broker->add_partitions()->set_partitionid(p);
    return grpc::Status::OK;
  }
};

GatewayDouble::GatewayDouble() : GatewayDouble(Options{}) {}

GatewayDouble::GatewayDouble(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->port = options.port;
}

// The server keeps a plain pointer to the Impl as its service, so it must be down before the
// members are destroyed.
GatewayDouble::~GatewayDouble() { Stop(); }

// Does nothing while a server is running. After Stop it can be called again, and the jobs and
// records are still there.
Status GatewayDouble::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->server) return {};
    impl_->stopping = false;
  }
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", impl_->port), grpc::InsecureServerCredentials(),
                           &selected);
  builder.RegisterService(impl_.get());
  auto server = builder.BuildAndStart();
  if (!server || selected == 0) return Fail(fmt::format("gateway double: cannot listen on port {}", impl_->port));
  std::lock_guard lock(impl_->mu);
  // Keeps the port actually bound, so with port 0 a restart listens where clients already connect.
  impl_->port = selected;
  impl_->server = std::move(server);
  return {};
}

// The server is moved out under the lock, so a second Stop finds none. Shutting down happens
// outside it, because running calls need `mu` to finish. Waiting polls see `stopping` and return;
// calls still open after 200 ms are cancelled.
void GatewayDouble::Stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    server = std::move(impl_->server);
  }
  impl_->changed.notify_all();
  if (server) {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server->Wait();
  }
}

int GatewayDouble::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string GatewayDouble::Address() const { return fmt::format("127.0.0.1:{}", Port()); }

int64_t GatewayDouble::AddJob(JobSpec job) {
  std::lock_guard lock(impl_->mu);
  int64_t n = ++impl_->counter;
  StoredJob stored;
  // Jobs go round the partitions: with three, jobs 1 to 4 land on 1, 2, 3 and 1.
  stored.partition = static_cast<int>((n - 1) % impl_->options.partitions) + 1;
  stored.retries = job.retries;
  stored.scripted = std::move(job);
  int64_t key = (int64_t{stored.partition} << kPartitionBits) + n;
  impl_->jobs.emplace(key, std::move(stored));
  impl_->changed.notify_all();
  return key;
}

// Sets the count, not adds to it, so a later call replaces what is still pending and zero clears
// it.
void GatewayDouble::FailNextActivations(int n, grpc::StatusCode code, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->pendingFailures = n;
  impl_->failureCode = code;
  impl_->failureMessage = std::move(message);
}

void GatewayDouble::RefuseNextAnswers(int n, grpc::StatusCode code) {
  std::lock_guard lock(impl_->mu);
  impl_->pendingRefusals = n;
  impl_->refusalCode = code;
}

// The callback runs on the server's thread that handles the answer, before the client gets its
// reply, so a slow callback delays the client.
void GatewayDouble::OnAnswer(std::function<void(const Answer&)> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->onAnswer = std::move(callback);
}

std::vector<Activation> GatewayDouble::Activations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->activations;
}

std::vector<Answer> GatewayDouble::Answers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->answers;
}

// Expires first, so a lapsed reservation reads as available. Completed jobs remain known; nothing
// is returned only for a key that was not added.
std::optional<JobState> GatewayDouble::State(int64_t key) const {
  std::lock_guard lock(impl_->mu);
  impl_->Expire(EpochMs());
  auto it = impl_->jobs.find(key);
  if (it == impl_->jobs.end()) return std::nullopt;
  return it->second.state;
}

int GatewayDouble::PeakActivated() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peak;
}

// Counts from construction, not from this call, and returns false if the time runs out first.
bool GatewayDouble::WaitForAccepted(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepted >= n; });
}

}  // namespace rowlark::testing::gateway
