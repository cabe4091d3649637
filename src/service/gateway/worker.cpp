#include <pthread.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "service/gateway/internal.h"
#include "service/logger/logger.h"
#include "service/ops/metrics.h"

namespace rowlark::service::gateway {
namespace {

Job FromWire(const gateway_protocol::ActivatedJob& j) {
  Job job;
  job.key = j.key();
  job.type = j.type();
  job.processInstanceKey = j.processinstancekey();
  job.bpmnProcessId = j.bpmnprocessid();
  job.processDefinitionVersion = j.processdefinitionversion();
  job.processDefinitionKey = j.processdefinitionkey();
  job.elementId = j.elementid();
  job.elementInstanceKey = j.elementinstancekey();
  job.customHeaders = j.customheaders();
  job.worker = j.worker();
  job.retries = j.retries();
  job.deadline = j.deadline();
  job.variables = j.variables();
  job.tenantId = j.tenantid();
  return job;
}

constexpr std::chrono::seconds kConnectWait{5};
// Handing queued jobs back is a few local requests; it must not eat the whole drain.
constexpr std::chrono::seconds kHandBackTime{2};
constexpr std::chrono::milliseconds kConnectSlice{100};
// How long the jobs cancelled at the drain's end get to hand themselves back.
constexpr std::chrono::seconds kCutOffTime{2};
// Beyond the bound of the step the poller is in, before it counts as overdue: the scheduling and
// the short lock waits between steps.
constexpr std::chrono::seconds kProgressSlack{1};

// Passes one job's answers on and notes how the gateway took them, so the drain can tell a job
// answered from one handed back (failed with its retries unchanged) and from one left unanswered.
class AnswerTracker final : public JobClient {
 public:
  enum class Outcome { kNone, kAnswered, kHandedBack };

  AnswerTracker(JobClient& inner, const Job& job) : inner_(inner), job_(job) {}

  Status CompleteJob(const Context& ctx, int64_t jobKey, std::string_view variables) override {
    auto sent = inner_.CompleteJob(ctx, jobKey, variables);
    if (sent && jobKey == job_.key) outcome_ = Outcome::kAnswered;
    return sent;
  }
  Status FailJob(const Context& ctx, int64_t jobKey, int32_t retries, std::string_view errorMessage,
                 std::chrono::milliseconds retryBackOff) override {
    auto sent = inner_.FailJob(ctx, jobKey, retries, errorMessage, retryBackOff);
    if (sent && jobKey == job_.key) {
      outcome_ = retries == job_.retries && retryBackOff.count() == 0 ? Outcome::kHandedBack
                                                                      : Outcome::kAnswered;
    }
    return sent;
  }
  std::string Describe() const override { return inner_.Describe(); }

  Outcome outcome() const { return outcome_; }

 private:
  JobClient& inner_;
  const Job& job_;
  Outcome outcome_ = Outcome::kNone;
};

int64_t NowEpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One polling thread keeps up to maxJobsActive jobs in hand; `concurrency` threads run them.
class Worker final : public JobWorker {
 public:
  Worker(Client::Impl& impl, JobClient& client, JobWorkerOptions options, JobHandler handler)
      : impl_(impl),
        client_(client),
        options_(std::move(options)),
        handler_(std::move(handler)),
        threshold_(static_cast<int>(std::lround(options_.maxJobsActive * options_.pollThreshold))) {}

  ~Worker() override { Close(); }

  WorkerProgress Progress(std::chrono::steady_clock::time_point now) override {
    // Atomics only: a poller stuck holding the lock must not hold its observer as well.
    WorkerProgress p;
    p.polling = polling_.load();
    p.overdue = p.polling && now.time_since_epoch().count() > dueBy_.load();
    p.running = running_count_.load();
    p.queued = std::max(0, in_hand_count_.load() - p.running);
    return p;
  }

  void Start() {
    poller_ = std::thread([this] { Poll(); });
    for (int i = 0; i < options_.concurrency; ++i) handlers_.emplace_back([this] { Handle(); });
  }

  DrainReport Drain(const Context& ctx) override {
    DrainReport report;
    std::deque<Job> queued;
    {
      // From here no handler starts a job, so the started ones are those running now.
      MutexLock lock(mu_);
      if (closing_ || draining_) return report;
      draining_ = true;
      if (activeCall_ != nullptr) activeCall_->TryCancel();
      report.started = static_cast<int>(running_.size());
      drainAnswered_ = drainHandedBack_ = drainUnanswered_ = 0;
    }
    stopCalls_();
    wake_.NotifyAll();
    work_.NotifyAll();
    // The poller queues what the ended activation had already delivered before it returns.
    if (poller_.joinable()) poller_.join();
    {
      MutexLock lock(mu_);
      queued.swap(queue_);
      report.queued = static_cast<int>(queued.size());
    }
    logger::Infof("draining jobs before stop: {} in hand, {} started, {} queued",
                  report.started + report.queued, report.started, report.queued);

    // Queued jobs go back first, so another worker can start them while ours finish.
    auto [handBack, cancelHandBack] = ctx.WithTimeout(kHandBackTime);
    for (const Job& job : queued) {
      if (auto sent = client_.FailJob(handBack, job.key, job.retries, kHandedBackMessage,
                                      std::chrono::milliseconds(0));
          sent) {
        ++report.handedBack;
      } else {
        logger::Warnf("job {} could not be handed back: {}", job.key, sent.error().Message());
      }
    }
    cancelHandBack();
    if (!queued.empty()) {
      ops::metrics::JobsHandedBack(report.handedBack);
      ops::metrics::JobsInHand(-static_cast<int>(queued.size()));
      MutexLock lock(mu_);
      inHand_ -= static_cast<int>(queued.size());
      in_hand_count_.store(inHand_);
    }

    MutexLock lock(mu_);
    (void)WaitUntilDone(ctx, drained_, lock, [this]() REQUIRES(mu_) { return running_.empty(); });
    // What still runs is given up: cancelled, it hands its job back (the job is not at fault),
    // and the drain waits a little for that answer, unless the stop is being cut short.
    for (auto& [id, cancel] : running_) cancel();
    auto cutOffUntil = std::chrono::steady_clock::now() + kCutOffTime;
    if (auto bound = impl_.RequestsUntil(); bound && *bound < cutOffUntil) cutOffUntil = *bound;
    (void)WaitUntilDone(impl_.Requests(), drained_, lock, cutOffUntil,
                        [this]() REQUIRES(mu_) { return running_.empty(); });
    const int queuedNotHandedBack = report.queued - report.handedBack;
    report.answered = drainAnswered_;
    report.handedBack += drainHandedBack_;
    report.abandoned =
        queuedNotHandedBack + drainUnanswered_ + static_cast<int>(running_.size());
    return report;
  }

  void Close() override {
    {
      MutexLock lock(mu_);
      if (closing_) return;
      closing_ = true;
      if (activeCall_ != nullptr) activeCall_->TryCancel();
      for (auto& [id, cancel] : running_) cancel();
    }
    stopCalls_();
    wake_.NotifyAll();
    work_.NotifyAll();
    if (poller_.joinable()) poller_.join();
    for (auto& t : handlers_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Outcome {
    grpc::StatusCode code = grpc::StatusCode::OK;
    Error error;
  };

  // True once the worker drains or closes: the poller's waits end then, whatever they wait for.
  bool Stopping() {
    MutexLock lock(mu_);
    return closing_ || draining_;
  }

  // A channel only makes progress while some thread polls it; between failed polls nobody does,
  // so a gateway that comes back would be noticed late. Waiting on the state change drives the
  // connection attempt; a refused one ends the wait at once.
  void AwaitConnection() {
    auto channel = impl_.Channel();
    if (!channel) return;
    auto until = std::chrono::system_clock::now() + kConnectWait;
    auto state = channel->GetState(true);
    while ((state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) &&
           std::chrono::system_clock::now() < until) {
      if (Stopping()) return;
      channel->WaitForStateChange(state, std::min(until, std::chrono::system_clock::now() + kConnectSlice));
      state = channel->GetState(true);
    }
  }

  // Sleeps out a back-off while polling the channel, so a pending connection attempt completes;
  // ends early once the channel is ready or the worker closes.
  void WaitOut(std::chrono::milliseconds backoff) {
    auto until = std::chrono::system_clock::now() + backoff;
    auto channel = impl_.Channel();
    while (true) {
      if (Stopping()) return;
      auto now = std::chrono::system_clock::now();
      if (now >= until) return;
      auto slice = std::min(until, now + kConnectSlice);
      if (!channel || channel->GetState(true) == GRPC_CHANNEL_READY) {
        MutexLock lock(mu_);
        (void)wake_.WaitUntil(lock, slice, [this]() REQUIRES(mu_) { return closing_ || draining_; });
        continue;
      }
      if (channel->WaitForConnected(slice)) return;
    }
  }

  // The poller's next step ends within `bound`: until then it makes progress.
  void DueWithin(std::chrono::steady_clock::duration bound) {
    dueBy_.store((std::chrono::steady_clock::now() + bound + kProgressSlack).time_since_epoch().count());
  }

  // Sends one activation and queues what comes back.
  Outcome Activate(int maxJobs) {
    DueWithin(kConnectWait);
    AwaitConnection();
    auto stub = impl_.Stub();
    if (!stub) return {grpc::StatusCode::CANCELLED, stub.error()};
    grpc::ClientContext call;
    // The token fetch and the long poll share the call's deadline.
    DueWithin(options_.callDeadline);
    // Inside the worker's own context, so that a token fetch ends with the stop too.
    auto [callCtx, cancelCall] = calls_.WithTimeout(options_.callDeadline);
    auto prepared = impl_.PrepareCall(call, callCtx);
    cancelCall();
    if (!prepared) {
      if (Stopping()) return {grpc::StatusCode::CANCELLED, Error("worker closed")};
      return {grpc::StatusCode::UNAUTHENTICATED, prepared.error()};
    }
    gateway_protocol::ActivateJobsRequest req;
    req.set_type(options_.jobType);
    req.set_worker(options_.name);
    req.set_timeout(options_.timeout.count());
    req.set_maxjobstoactivate(maxJobs);
    req.set_requesttimeout(options_.requestTimeout.count());
    for (const auto& v : options_.fetchVariables) req.add_fetchvariable(v);
    {
      MutexLock lock(mu_);
      if (closing_ || draining_) return {grpc::StatusCode::CANCELLED, Error("worker closed")};
      activeCall_ = &call;
    }
    auto reader = (*stub)->ActivateJobs(&call, req);
    gateway_protocol::ActivateJobsResponse resp;
    while (reader->Read(&resp)) {
      MutexLock lock(mu_);
      int taken = 0;
      for (const auto& bytes : resp.jobs()) {
        gateway_protocol::ActivatedJob j;
        if (!j.ParseFromString(bytes)) {
          // Left to come back after its timeout; the jobs beside it go on.
          logger::Errorf("activation reply for worker '{}': a job cannot be read ({} bytes)",
                         options_.name, bytes.size());
          continue;
        }
        queue_.push_back(FromWire(j));
        ++inHand_;
        ++taken;
      }
      in_hand_count_.store(inHand_);
      ops::metrics::JobsActivated(taken);
      ops::metrics::JobsInHand(taken);
      work_.NotifyAll();
    }
    grpc::Status status = reader->Finish();
    Outcome outcome;
    if (!status.ok()) outcome = {status.error_code(), StatusError(status)};
    impl_.RecordActivation(outcome.code, outcome.error);
    ops::metrics::ActivationRequest(CodeName(outcome.code));
    MutexLock lock(mu_);
    activeCall_ = nullptr;
    return outcome;
  }

  std::chrono::milliseconds Backoff(int failures) {
    double ms = options_.backoffFirst.count() * std::pow(options_.backoffFactor, failures - 1);
    ms = std::min(ms, static_cast<double>(options_.backoffMax.count()));
    std::uniform_real_distribution<double> jitter(0.9, 1.1);
    return std::chrono::milliseconds(std::llround(ms * jitter(rng_)));
  }

  void Poll() {
    // Named, so that an operator (or a test) can find it among the threads.
    pthread_setname_np(pthread_self(), "rowlark-poller");
    int failures = 0;
    MutexLock lock(mu_);
    // Jobs activated before the handlers can run them would only wait, their timeouts running.
    wake_.Wait(lock, [this]() REQUIRES(mu_) {
      return closing_ || draining_ || handlersReady_ >= options_.concurrency;
    });
    DueWithin(options_.pollInterval);
    polling_.store(!closing_ && !draining_);
    struct NotPolling {
      std::atomic<bool>& polling;
      ~NotPolling() { polling.store(false); }
    } notPolling{polling_};
    while (!closing_ && !draining_) {
      int room = options_.maxJobsActive - inHand_;
      if (inHand_ <= threshold_ && room > 0) {
        lock.unlock();
        Outcome outcome = Activate(room);
        lock.lock();
        if (closing_ || draining_) break;
        if (outcome.code != grpc::StatusCode::OK) {
          ++failures;
          // No capacity is the gateway's backpressure, not a fault worth a line.
          if (outcome.code != grpc::StatusCode::RESOURCE_EXHAUSTED) {
            logger::Printf("Failed to activate jobs for worker '{}': {}", options_.name,
                           outcome.error.Message());
          }
          const auto backoff = Backoff(failures);
          DueWithin(backoff);
          lock.unlock();
          WaitOut(backoff);
          lock.lock();
          continue;
        }
        failures = 0;
      }
      DueWithin(options_.pollInterval);
      (void)wake_.WaitFor(lock, options_.pollInterval,
                          [this]() REQUIRES(mu_) { return closing_ || draining_ || jobDone_; });
      jobDone_ = false;
    }
  }

  void Handle() {
    if (options_.onHandlerStart) options_.onHandlerStart();
    MutexLock lock(mu_);
    ++handlersReady_;
    wake_.NotifyOne();
    while (true) {
      work_.Wait(lock, [this]() REQUIRES(mu_) { return closing_ || (!draining_ && !queue_.empty()); });
      if (closing_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      // Registered while the queue is still locked, so a drain sees the job either queued or
      // running. One cancellable root per job, cancelled by Drain or Close: contexts derived
      // from a long-lived cancellable parent would stay registered with it after the job.
      auto [ctx, cancel] = Context::Background().WithCancel();
      uint64_t id = ++lastRun_;
      running_.emplace(id, cancel.Release());
      running_count_.store(static_cast<int>(running_.size()));
      lock.unlock();
      AnswerTracker tracker(client_, job);
      Run(ctx, tracker, job);
      if (tracker.outcome() == AnswerTracker::Outcome::kHandedBack) ops::metrics::JobsHandedBack(1);
      lock.lock();
      running_.erase(id);
      running_count_.store(static_cast<int>(running_.size()));
      if (draining_) {
        switch (tracker.outcome()) {
          case AnswerTracker::Outcome::kAnswered: ++drainAnswered_; break;
          case AnswerTracker::Outcome::kHandedBack: ++drainHandedBack_; break;
          case AnswerTracker::Outcome::kNone: ++drainUnanswered_; break;
        }
        drained_.NotifyAll();
      }
      --inHand_;
      in_hand_count_.store(inHand_);
      ops::metrics::JobsInHand(-1);
      // The poller acts only at or below the threshold; waking it for every job would cost each
      // job a thread switch for nothing.
      if (inHand_ <= threshold_) {
        jobDone_ = true;
        wake_.NotifyOne();
      }
    }
  }

  void Run(const Context& ctx, JobClient& client, const Job& job) {
    if (job.deadline > 0 && job.deadline <= NowEpochMs()) {
      logger::Warnf("job {} of worker '{}' skipped: its deadline passed before it could run",
                    job.key, options_.name);
      return;
    }
    try {
      handler_(ctx, client, job);
    } catch (const std::exception& e) {
      logger::Errorf("job {} handler threw: {}", job.key, e.what());
    } catch (...) {
      logger::Errorf("job {} handler threw", job.key);
    }
  }

  Client::Impl& impl_;
  JobClient& client_;
  const JobWorkerOptions options_;
  const JobHandler handler_;
  const int threshold_;
  std::mt19937 rng_{std::random_device{}()};
  // Cancelled by Drain and Close: ends what the poller waits for inside a call (a token fetch).
  const std::pair<Context, Context::CancelScope> callsRoot_ = Context::Background().WithCancel();
  const Context& calls_ = callsRoot_.first;
  const Context::CancelScope& stopCalls_ = callsRoot_.second;

  Mutex mu_;
  CondVar wake_;     // the poller: a job done, or closing
  CondVar work_;     // the handlers: a job queued, or closing
  CondVar drained_;  // Drain: a running job ended
  bool closing_ GUARDED_BY(mu_) = false;
  bool draining_ GUARDED_BY(mu_) = false;  // no more activations; queued jobs are being handed back
  // How the jobs that ended during the drain were answered.
  int drainAnswered_ GUARDED_BY(mu_) = 0;
  int drainHandedBack_ GUARDED_BY(mu_) = 0;
  int drainUnanswered_ GUARDED_BY(mu_) = 0;
  bool jobDone_ GUARDED_BY(mu_) = false;
  int handlersReady_ GUARDED_BY(mu_) = 0;  // handlers past onHandlerStart
  int inHand_ GUARDED_BY(mu_) = 0;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  grpc::ClientContext* activeCall_ GUARDED_BY(mu_) = nullptr;
  // Cancellers of the jobs being handled.
  std::map<uint64_t, std::function<void()>> running_ GUARDED_BY(mu_);
  uint64_t lastRun_ GUARDED_BY(mu_) = 0;

  // What Progress reads without the lock: whether the poller runs its loop, the time (steady
  // clock ticks) by which it is due back from its current step, and the jobs in hand.
  std::atomic<bool> polling_{false};
  std::atomic<int64_t> dueBy_{0};
  std::atomic<int> running_count_{0};
  std::atomic<int> in_hand_count_{0};

  std::thread poller_;
  std::vector<std::thread> handlers_;
};

}  // namespace

std::shared_ptr<JobWorker> StartWorker(Client::Impl& impl, JobClient& client,
                                       JobWorkerOptions options, JobHandler handler) {
  auto worker = std::make_shared<Worker>(impl, client, std::move(options), std::move(handler));
  worker->Start();
  return worker;
}

}  // namespace rowlark::service::gateway
