// The workflow gateway client: complete and fail requests, and job workers that poll the gateway
// for jobs and run a handler on a few threads. The connection is made on first use, so a gateway
// that is down at start only shows as failed polls. Client, JobClient and JobWorker are safe for
// concurrent use. Threads: each worker has one poller and `concurrency` handler threads, owned by
// the worker and kept by the client; Close (or the cleanup of NewZeebe) stops every worker and
// joins its threads. A fetch of an OAuth token is shared by the callers that need it meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/settings.h"
#include "service/context/cleanup.h"
#include "service/context/context.h"
#include "service/errors/error.h"

namespace rowlark::service::gateway {

// One activated job, as the gateway delivers it.
struct Job {
  int64_t key = 0;
  std::string type;
  int64_t processInstanceKey = 0;
  std::string bpmnProcessId;
  int32_t processDefinitionVersion = 0;
  int64_t processDefinitionKey = 0;
  std::string elementId;
  int64_t elementInstanceKey = 0;
  std::string customHeaders;  // JSON object of texts, as bytes: UTF-8 is checked by the reader
  std::string worker;
  int32_t retries = 0;
  int64_t deadline = 0;  // epoch ms when the reservation ends
  std::string variables;  // JSON object, as bytes: UTF-8 is checked by the reader
  std::string tenantId;
};

// The two requests a job handler answers a job with. Errors carry the gateway's status as
// "rpc error: code = <Code> desc = <message>".
class JobClient {
 public:
  virtual ~JobClient() = default;
  [[nodiscard]] virtual Status CompleteJob(const Context& ctx, int64_t jobKey,
                                           std::string_view variables) = 0;
  // `retryBackOff`: how long the engine waits before handing the job out again (0: at once).
  [[nodiscard]] virtual Status FailJob(const Context& ctx, int64_t jobKey, int32_t retries,
                                       std::string_view errorMessage,
                                       std::chrono::milliseconds retryBackOff) = 0;
  // How the client shows itself in diagnostic lines.
  virtual std::string Describe() const = 0;
};

// Sends a fail request with one retry fewer than the job has; a failed send reads
// "fail job <key>: <cause>".
[[nodiscard]] Status FailJob(const Context& ctx, JobClient& client, const Job& job,
                             std::string_view message,
                             std::chrono::milliseconds retryBackOff = std::chrono::milliseconds(0));

struct OAuthOptions {
  std::string clientId;
  std::string clientSecret;
  std::string authorizationServerUrl;
  std::string audience;
  // A token is fetched again this long before it expires.
  std::chrono::seconds refreshMargin{30};
};

struct ClientOptions {
  std::string address;  // host:port
  bool plaintext = false;
  std::string caCertificatePath;  // PEM roots for TLS; empty: the system's trusted roots
  std::chrono::milliseconds keepAlive{45000};
  std::optional<OAuthOptions> oauth;
};

// Where environment variables come from (a seam for tests).
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> ProcessEnv(std::string_view name);

// Every name a gateway status is spelled with ("OK", "Unavailable", ...): the values activation
// requests are counted under.
std::vector<std::string_view> StatusNames();

// The settings record, with the ZEEBE_* environment variables taking precedence.
[[nodiscard]] Result<ClientOptions> ResolveOptions(const config::Zeebe& settings,
                                                   const Getenv& env = ProcessEnv);

struct JobWorkerOptions {
  std::string jobType;
  std::string name = "default";
  std::chrono::milliseconds timeout{300000};  // how long the gateway reserves a job for us
  int maxJobsActive = 32;
  std::chrono::milliseconds requestTimeout{10000};  // long poll of one activation
  std::chrono::milliseconds callDeadline{20000};    // must exceed the long poll
  std::vector<std::string> fetchVariables;          // empty: all
  std::chrono::milliseconds pollInterval{100};
  double pollThreshold = 0.3;
  int concurrency = 4;
  // Waiting after failed activations grows from the first step by the factor up to the cap.
  std::chrono::milliseconds backoffFirst{50};
  double backoffFactor = 1.6;
  std::chrono::milliseconds backoffMax{5000};
  // Runs once on each handler thread before it takes a job: per-thread state (a script isolate)
  // is built there rather than by the thread's first job. The worker activates its first jobs
  // once every handler has run it.
  std::function<void()> onHandlerStart;
};

// Runs once per job on a handler thread. `ctx` is cancelled when the worker closes.
using JobHandler = std::function<void(const Context& ctx, JobClient& client, const Job& job)>;

// What a drain did: the jobs in hand at its start (being handled, or queued and not started), and
// how they ended.
struct DrainReport {
  int started = 0;
  int queued = 0;
  int answered = 0;    // started jobs completed or failed within the drain
  // Queued jobs, and started ones cancelled at the drain's end, failed back with their retries
  // unchanged and no back-off.
  int handedBack = 0;
  int abandoned = 0;   // jobs neither answered nor handed back: they come back after their timeout

  DrainReport& operator+=(const DrainReport& o);
};

// The message of the fail request that hands a queued job back at stop.
inline constexpr std::string_view kHandedBackMessage = "job handed back: the worker is stopping";
// The message of the fail request that hands back a job still running when the drain ended.
inline constexpr std::string_view kStoppedMessage =
    "job handed back: the worker stopped before it finished";

// How a worker is doing, for the service manager.
struct WorkerProgress {
  bool polling = false;  // the poller runs its loop (its handlers are ready, no stop began)
  // The poller is past the bound of the step it is in (a long poll counts until its deadline):
  // something holds it that no deadline reaches.
  bool overdue = false;
  int running = 0;  // jobs being handled
  int queued = 0;   // jobs activated and waiting for a handler
};

class JobWorker {
 public:
  virtual ~JobWorker() = default;
  virtual WorkerProgress Progress(std::chrono::steady_clock::time_point now) = 0;
  // Stops polling, hands the queued jobs back at once (fail requests with their retries
  // unchanged), lets the running handlers finish until `ctx` is done, then cancels what still
  // runs and waits up to 2 s (less when the client's requests are bounded or cancelled) for those
  // handlers to hand their jobs back. Close must still be called to join the threads.
  virtual DrainReport Drain(const Context& ctx) = 0;
  // Stops polling, lets running handlers return (their contexts are cancelled), joins the
  // threads. Jobs still queued are dropped; the gateway hands them out again after their timeout.
  virtual void Close() = 0;
};

class Client : public JobClient {
 public:
  // The channel is created here but connects on first use.
  [[nodiscard]] static Result<std::shared_ptr<Client>> Create(ClientOptions options);

  [[nodiscard]] Status CompleteJob(const Context& ctx, int64_t jobKey,
                                   std::string_view variables) override;
  [[nodiscard]] Status FailJob(const Context& ctx, int64_t jobKey, int32_t retries,
                               std::string_view errorMessage,
                               std::chrono::milliseconds retryBackOff) override;
  std::string Describe() const override;

  // Ready when the last activation request of a worker reached the gateway, within `window`.
  [[nodiscard]] Status CheckActivations(std::chrono::steady_clock::duration window) const;
  // Same, but an answer of the gateway to any request also counts as contact, and it asks the
  // gateway for its topology within `ctx` when it has not heard from it in `window` or the newest
  // activation could not reach it: ready from the gateway's first answer on (at start, or after
  // it came back), not only once a long poll ends.
  [[nodiscard]] Status CheckContact(const Context& ctx, std::chrono::steady_clock::duration window);

  // Drains every worker (see JobWorker::Drain), logging a line at the start and at the end.
  DrainReport Drain(const Context& ctx);

  // Once a stop began: every request (answers included, whatever their own deadline) ends by
  // `until`, so that a gateway that cannot be reached does not hold the stop.
  void BoundRequests(Context::Clock::time_point until);
  // A stop cut short: ends every request in flight now and fails every later one at once.
  void CancelRequests();

  // Every worker's progress together: polling when all of them poll, overdue when one is, the
  // jobs summed.
  WorkerProgress Progress(std::chrono::steady_clock::time_point now);

  // The gateway's version, as a readiness check.
  [[nodiscard]] Result<std::string> GatewayVersion(const Context& ctx);

  // Starts a worker polling for `options.jobType`. The client keeps it until Close.
  [[nodiscard]] Result<std::shared_ptr<JobWorker>> NewJobWorker(JobWorkerOptions options,
                                                                JobHandler handler);

  // Closes every worker and releases the channel; a second Close is an error.
  [[nodiscard]] Status Close();

  ~Client() override;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Refuses a Zeebe.JobDeadline longer than `reservation`, the time the gateway reserves a job for
// this worker: past it another worker could take the job while this one still runs.
[[nodiscard]] Status CheckJobDeadline(const config::Zeebe& settings,
                                      std::chrono::milliseconds reservation = JobWorkerOptions{}.timeout);

// The gateway client from the settings (and the environment). Zeebe.JobDeadline is checked first
// (CheckJobDeadline). The error is the cause alone;
// the start-up wiring adds its own prefix. The cleanup closes the client and logs
// "zb close error: <cause>" when that fails.
[[nodiscard]] Result<Component<std::shared_ptr<Client>>> NewZeebe(const config::Zeebe& settings);

}  // namespace rowlark::service::gateway
