/*
 * Exercises the gateway client over loopback, from resolving options to draining and closing,
 * against a gateway double that records each call. A typical test starts the double, creates a
 * client, opens a worker, waits for an observable effect, closes the client and then compares what
 * the handlers saw with what the double recorded. Worker handlers run on the worker's own threads,
 * so what they change in a test's locals is atomic or held under a mutex. They capture those
 * locals by reference, so the client has to be closed before the locals go away.
 */
#include "service/gateway/zeebe.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway_double.h"
#include "log_capture.h"
#include "service/gateway/internal.h"

namespace rowlark::service::gateway {
namespace {

using namespace std::chrono_literals;
using rowlark::testing::LogCapture;
using rowlark::testing::gateway::GatewayDouble;
using rowlark::testing::gateway::JobSpec;
using rowlark::testing::gateway::JobState;
using ::testing::HasSubstr;

// Polls on the calling thread and holds no lock, so a predicate over shared data must take its
// own. The predicate is tested before the clock: a condition that already holds succeeds under any
// limit, and one that turns true during the last sleep still counts.
template <typename P>
bool WaitUntil(P pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The returned function owns the map, so it can outlive the argument. A missing name gives nullopt
// while a name mapped to "" gives an empty string; the case "empty values are unset" needs that
// difference to reach ResolveOptions.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's default comparison takes only std::string keys, hence the copy of the view.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Create has to succeed before any server has answered: one test passes the address of a listener
// that stays silent, another a port whose program may still be starting.
std::shared_ptr<Client> PlainClient(const std::string& address) {
  ClientOptions o;
  o.address = address;
  o.plaintext = true;
  auto c = Client::Create(o);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// A half-given address is completed from defaults, not from the settings: ZEEBE_HOST=zb alone
// gives zb:26500 and ZEEBE_PORT=3000 alone gives localhost:3000, though the settings say gw:1000.
// ZEEBE_ADDRESS wins over both.
TEST(ResolveOptions, EnvironmentTakesPrecedence) {
  config::Zeebe settings{"gw:1000", false};
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string address;
    bool plaintext;
  } cases[] = {
      {"settings alone", {}, "gw:1000", false},
      {"address", {{"ZEEBE_ADDRESS", "zb:2000"}, {"ZEEBE_HOST", "other"}}, "zb:2000", false},
      {"host alone", {{"ZEEBE_HOST", "zb"}}, "zb:26500", false},
      {"port alone", {{"ZEEBE_PORT", "3000"}}, "localhost:3000", false},
      {"host and port", {{"ZEEBE_HOST", "zb"}, {"ZEEBE_PORT", "3000"}}, "zb:3000", false},
      {"empty values are unset", {{"ZEEBE_ADDRESS", ""}, {"ZEEBE_INSECURE_CONNECTION", ""}}, "gw:1000", false},
      {"insecure true", {{"ZEEBE_INSECURE_CONNECTION", "true"}}, "gw:1000", true},
  };
  for (const auto& c : cases) {
    auto o = ResolveOptions(settings, EnvOf(c.env));
    ASSERT_TRUE(o.has_value()) << c.name;
    EXPECT_EQ(o->address, c.address) << c.name;
    EXPECT_EQ(o->plaintext, c.plaintext) << c.name;
    // None of these cases sets a client id or secret, so OAuth has to stay off.
    EXPECT_FALSE(o->oauth.has_value()) << c.name;
    EXPECT_EQ(o->keepAlive, 45000ms) << c.name;
  }

  // Any other non-empty value than "true" asks for TLS, even over a plaintext setting.
  auto tls = ResolveOptions({"gw:1", true}, EnvOf({{"ZEEBE_INSECURE_CONNECTION", "1"}}));
  ASSERT_TRUE(tls.has_value());
  EXPECT_FALSE(tls->plaintext);

  auto keep = ResolveOptions(settings, EnvOf({{"ZEEBE_KEEP_ALIVE", "15000"}, {"ZEEBE_CA_CERTIFICATE_PATH", "/ca.pem"}}));
  ASSERT_TRUE(keep.has_value());
  EXPECT_EQ(keep->keepAlive, 15000ms);
  EXPECT_EQ(keep->caCertificatePath, "/ca.pem");
  // The value is a bare count of milliseconds. One with a unit is an error, not a silent return to
  // the 45000 ms default.
  EXPECT_FALSE(ResolveOptions(settings, EnvOf({{"ZEEBE_KEEP_ALIVE", "10s"}})).has_value());
}

// Either credential alone is enough to ask for OAuth: the secret without an id switches it on, and
// the id without a server URL is refused with the missing variable's name. With no audience given,
// the gateway's host stands in, so gw.example:26500 yields gw.example.
TEST(ResolveOptions, ClientCredentialsSwitchOnOAuth) {
  config::Zeebe settings{"gw.example:26500", false};
  auto o = ResolveOptions(settings, EnvOf({{"ZEEBE_CLIENT_SECRET", "s"},
                                           {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://auth/token"}}));
  ASSERT_TRUE(o.has_value());
  ASSERT_TRUE(o->oauth.has_value());
  EXPECT_EQ(o->oauth->clientSecret, "s");
  EXPECT_EQ(o->oauth->audience, "gw.example");

  auto missingUrl = ResolveOptions(settings, EnvOf({{"ZEEBE_CLIENT_ID", "id"}}));
  ASSERT_FALSE(missingUrl.has_value());
  EXPECT_THAT(missingUrl.error().Message(), HasSubstr("ZEEBE_AUTHORIZATION_SERVER_URL"));
}

TEST(NewZeebe, UnreadableCertificateFailsAndCleanupReportsASecondClose) {
  ::setenv("ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem", 1);
  // NewZeebe reads the process environment here, so the variable is set for this one call and
  // removed before the assertions. A failing ASSERT returns at once and would otherwise leave it
  // set for later tests.
  auto bad = NewZeebe({"127.0.0.1:1", false});
  ::unsetenv("ZEEBE_CA_CERTIFICATE_PATH");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("/nonexistent/ca.pem"));

  auto made = NewZeebe({"127.0.0.1:1", true});
  ASSERT_TRUE(made.has_value());
  LogCapture log;
  made->cleanup();
  EXPECT_EQ(log.Count("zb close error"), 0u);
  // cleanup gives its caller no result, so the log is the only place where the second close can
  // show. The count of 0 after the first call proves that the line comes from this one.
  made->cleanup();
  EXPECT_EQ(log.Count("zb close error: client is already closed"), 1u);
}

TEST(Client, CompleteAndFailReachTheGateway) {
  GatewayDouble gw;
  ASSERT_TRUE(gw.Start());
  auto ctx = Context::Background();
  std::mutex mu;
  std::vector<Job> got;
  auto client = PlainClient(gw.Address());
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  // This handler records the job and returns without answering. The jobs stay activated, and the
  // test body can then answer them by key through the client.
  auto worker = client->NewJobWorker(options, [&](const Context&, JobClient&, const Job& job) {
    std::lock_guard lock(mu);
    got.push_back(job);
  });
  ASSERT_TRUE(worker.has_value());
  int64_t a = gw.AddJob({.variables = R"({"x":1})", .retries = 3, .elementId = "e1", .bpmnProcessId = "p1"});
  int64_t b = gw.AddJob({.retries = 1});
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(mu); return got.size() == 2; }));

  ASSERT_TRUE(client->CompleteJob(ctx, a, R"({"done":true})"));
  // Zero retries left turns the job into an incident in the double.
  ASSERT_TRUE(client->FailJob(ctx, b, 0, "broken", std::chrono::milliseconds(0)));
  EXPECT_EQ(gw.State(a), JobState::kCompleted);
  EXPECT_EQ(gw.State(b), JobState::kIncident);

  // A completed job is gone; the helper names the job and keeps the gateway's text.
  Job gone;
  gone.key = a;
  gone.retries = 3;
  auto failed = FailJob(ctx, *client, gone, "late");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            fmt::format("fail job {}: rpc error: code = NotFound desc = job {} not found", a, a));

  std::lock_guard lock(mu);
  // Two handler threads may record the jobs in either order, so the job is picked by its key.
  const Job& first = got[0].key == a ? got[0] : got[1];
  EXPECT_EQ(first.variables, R"({"x":1})");
  EXPECT_EQ(first.elementId, "e1");
  EXPECT_EQ(first.bpmnProcessId, "p1");
  EXPECT_EQ(first.retries, 3);
  EXPECT_EQ(first.worker, "default");

  auto activations = gw.Activations();
  // The options set only the job type, so the checks below pin the worker's defaults: a 300000 ms
  // reservation, a 10000 ms long poll and no list of variables to fetch. The first request asks
  // for the full 32 because nothing is in hand yet.
  ASSERT_FALSE(activations.empty());
  const auto& req = activations.front().request;
  EXPECT_EQ(req.type(), "searchExTableRecord");
  EXPECT_EQ(req.worker(), "default");
  EXPECT_EQ(req.timeout(), 300000);
  EXPECT_EQ(req.maxjobstoactivate(), 32);
  EXPECT_EQ(req.requesttimeout(), 10000);
  EXPECT_EQ(req.fetchvariable_size(), 0);
  ASSERT_TRUE(client->Close());
}

TEST(Client, KeysAboveTwoToTheFiftyThirdSurviveTheRoundTrip) {
  GatewayDouble gw;
  ASSERT_TRUE(gw.Start());
  std::vector<int64_t> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(gw.AddJob({}));
  // A double holds every integer only up to 2^53 = 9007199254740992; the next one, 2^53 + 1,
  // rounds back to it. A key that passed through a double on its way could therefore come back
  // changed or equal to its neighbour.
  ASSERT_GT(keys.back(), int64_t{1} << 53);

  std::mutex mu;
  std::set<int64_t> seen;
  auto client = PlainClient(gw.Address());
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  auto worker = client->NewJobWorker(options, [&](const Context& ctx, JobClient& jc, const Job& job) {
    {
      // The lock covers only the insert, so handlers do not wait for each other's gateway calls.
      std::lock_guard lock(mu);
      seen.insert(job.key);
    }
    ASSERT_TRUE(jc.CompleteJob(ctx, job.key, "{}"));
  });
  ASSERT_TRUE(gw.WaitForAccepted(4, 10s));
  ASSERT_TRUE(client->Close());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::set<int64_t>(keys.begin(), keys.end()));
  // Several partitions answered in separate messages of one call.
  bool several = false;
  // One such call is enough to show that the client reads a stream to its end. If it stopped after
  // the first message, the jobs of the later ones would be lost.
  for (const auto& a : gw.Activations()) several |= a.messagesSent > 1;
  EXPECT_TRUE(several);
}

TEST(Worker, HandlesAtMostFourAndHoldsAtMostThirtyTwo) {
  GatewayDouble gw;
  ASSERT_TRUE(gw.Start());
  // More than twice the 32 a worker may hold, so it has to activate again while jobs are still
  // running.
  constexpr int kJobs = 80;
  for (int i = 0; i < kJobs; ++i) gw.AddJob({});

  std::atomic<int> running{0}, peak{0};
  auto client = PlainClient(gw.Address());
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  auto worker = client->NewJobWorker(options, [&](const Context& ctx, JobClient& jc, const Job& job) {
    int now = ++running;
    int seen = peak.load();
    // Raises the peak without a lock. A failed exchange reloads seen, so the loop ends once this
    // thread has stored its count or another has stored one as high: with now = 3 and seen = 2, a
    // rival's 4 makes seen 4 and stops it.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Long enough for the handlers to overlap; without it, jobs might finish one after another and
    // the peak stay below 4.
    std::this_thread::sleep_for(10ms);
    // Counted down before the answer because a failing ASSERT leaves the lambda at once and would
    // skip it.
    --running;
    ASSERT_TRUE(jc.CompleteJob(ctx, job.key, "{}"));
  });
  ASSERT_TRUE(gw.WaitForAccepted(kJobs, 30s));
  EXPECT_EQ(peak.load(), 4);
  EXPECT_LE(gw.PeakActivated(), 32);
  // A new activation goes out only when 10 or fewer jobs are in hand, asking for the rest of 32.
  for (const auto& a : gw.Activations()) {
    // With 10 jobs in hand the request asks for 32 - 10 = 22, with none in hand for 32.
    EXPECT_GE(a.request.maxjobstoactivate(), 22);
    EXPECT_LE(a.request.maxjobstoactivate(), 32);
  }
  ASSERT_TRUE(client->Close());
}

TEST(Worker, EveryHandlerThreadStartsBeforeTheFirstActivation) {
  GatewayDouble gw;
  ASSERT_TRUE(gw.Start());
  constexpr int kJobs = 12;
  for (int i = 0; i < kJobs; ++i) gw.AddJob({});

  std::mutex mu;
  std::set<std::thread::id> started;
  int unstarted = 0;
  size_t activatedDuringStarts = 0;
  auto client = PlainClient(gw.Address());
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  options.onHandlerStart = [&] {
    // A slow start (building an isolate): a poller that did not wait for it would activate now.
    std::this_thread::sleep_for(200ms);
    // Taken after the sleep so that the threads start side by side. The count of activations is
    // read at the end of the start, when a poller that had not waited would have had 200 ms to
    // send one.
    std::lock_guard lock(mu);
    started.insert(std::this_thread::get_id());
    activatedDuringStarts += gw.Activations().size();
  };
  auto worker = client->NewJobWorker(options, [&](const Context& ctx, JobClient& jc, const Job& job) {
    {
      std::lock_guard lock(mu);
      // A job on a thread whose start hook has not finished would be counted here. The set is
      // filled by the hook on the same thread, so the thread id links the two.
      if (!started.contains(std::this_thread::get_id())) ++unstarted;
    }
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(jc.CompleteJob(ctx, job.key, "{}"));
  });
  ASSERT_TRUE(gw.WaitForAccepted(kJobs, 30s));
  ASSERT_TRUE(client->Close());
  std::lock_guard lock(mu);
  EXPECT_EQ(unstarted, 0);
  // One entry for each handler thread, four being the default concurrency that the peak in the
  // test above also shows.
  EXPECT_EQ(started.size(), 4u);
  EXPECT_EQ(activatedDuringStarts, 0u);
}

TEST(Worker, CloseWhileHandlersStartTakesNoJob) {
  GatewayDouble gw;
  ASSERT_TRUE(gw.Start());
  gw.AddJob({});
  std::atomic<int> starting{0}, handled{0};
  auto client = PlainClient(gw.Address());
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  options.onHandlerStart = [&] {
    ++starting;
    std::this_thread::sleep_for(300ms);
  };
  auto worker = client->NewJobWorker(options, [&](const Context&, JobClient&, const Job&) { ++handled; });
  // All four threads are now inside their 300 ms start. The job added earlier is waiting at the
  // gateway, so a poller that went ahead would have something to take.
  ASSERT_TRUE(WaitUntil([&] { return starting.load() == 4; }));
  // The stop comes while every handler is still starting: the poller's wait for them ends with it.
  ASSERT_TRUE(client->Close());
  EXPECT_TRUE(gw.Activations().empty());
  EXPECT_EQ(handled.load(), 0);
}

TEST(Worker, GatewayDownAtStartIsLoggedBackedOffAndThenServed) {
  GatewayDouble gw;
  ASSERT_TRUE(gw.Start());
  std::string address = gw.Address();
  // Starting and then stopping the double yields an address where nothing listens but to which it
  // can return later.
  gw.Stop();

  LogCapture log;
  std::atomic<int> handled{0};
  auto made = NewZeebe({address, true});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  auto worker = made->component->NewJobWorker(options, [&](const Context& ctx, JobClient& jc, const Job& job) {
    ASSERT_TRUE(jc.CompleteJob(ctx, job.key, "{}"));
    // Reached only when the answer was accepted, since a failing ASSERT returns first; handled ==
    // 1 therefore means the job was completed.
    ++handled;
  });
  ASSERT_TRUE(worker.has_value());
  const std::string line = "Failed to activate jobs for worker 'default': rpc error: code = Unavailable desc = ";
  ASSERT_TRUE(WaitUntil([&] { return log.Count(line) >= 3; }));

  // Back on the same port: the client reconnects by itself and the job is served.
  ASSERT_TRUE(gw.Start());
  gw.AddJob({});
  // The limit is twice the usual one because the worker may be in the middle of a long back-off
  // when the gateway returns.
  ASSERT_TRUE(WaitUntil([&] { return handled.load() == 1; }, 20s)) << log.Text();
  made->cleanup();
}

TEST(Worker, FailedActivationsBackOffAndNoCapacityIsNotLogged) {
  GatewayDouble gw;
  ASSERT_TRUE(gw.Start());
  auto client = PlainClient(gw.Address());
  LogCapture log;
  // Set before the worker exists, so that its very first call already fails.
  gw.FailNextActivations(3, grpc::StatusCode::RESOURCE_EXHAUSTED, "no capacity");
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  auto worker = client->NewJobWorker(options, [](const Context&, JobClient&, const Job&) {});
  ASSERT_TRUE(WaitUntil([&] { return gw.Activations().size() >= 3; }));
  EXPECT_EQ(log.Count("Failed to activate"), 0u);

  // Six more failures; the count of consecutive failures goes on from the three above.
  gw.FailNextActivations(6, grpc::StatusCode::UNAVAILABLE, "partition leader unavailable");
  ASSERT_TRUE(WaitUntil([&] { return log.Count("partition leader unavailable") == 6; }, 20s));
  ASSERT_TRUE(client->Close());

  // The gaps between failed calls grow (x1.6 each time, a little jitter, at most 5 s).
  std::vector<std::chrono::steady_clock::time_point> failedAt;
  for (const auto& a : gw.Activations()) {
    // Leaves out the three refusals for capacity and any call that was answered, which would
    // distort the gaps.
    if (a.status == grpc::StatusCode::UNAVAILABLE) failedAt.push_back(a.at);
  }
  ASSERT_EQ(failedAt.size(), 6u);
  auto first = failedAt[1] - failedAt[0];
  auto last = failedAt[5] - failedAt[4];
  // Six failures give five gaps, and the last lies four steps of 1.6 after the first: 1.6^4 is
  // about 6.5. Asking for only a factor of 3 leaves room for jitter and for the 5 s cap.
  EXPECT_GT(last, first * 3);
  EXPECT_THAT(log.Text(), HasSubstr("Failed to activate jobs for worker 'default': rpc error: code = "
                                    "Unavailable desc = partition leader unavailable"));
}

TEST(Worker, JobWhoseDeadlinePassedInTheQueueIsNotRun) {
  GatewayDouble gw;
  ASSERT_TRUE(gw.Start());
  LogCapture log;
  int64_t queued = 0;
  gw.AddJob({.elementId = "slow"});
  queued = gw.AddJob({.elementId = "queued"});

  std::mutex mu;
  std::vector<std::pair<int64_t, bool>> runs;  // key, deadline still ahead when it ran
  auto client = PlainClient(gw.Address());
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  // One thread forces the second job to wait behind the first. The first takes 500 ms and the
  // reservation lasts 200 ms, so the second job's deadline is some 300 ms gone when the thread
  // comes free.
  options.concurrency = 1;
  options.timeout = 200ms;
  auto worker = client->NewJobWorker(options, [&](const Context& ctx, JobClient& jc, const Job& job) {
    // The job's deadline is in milliseconds since the epoch, so it is compared with the system
    // clock, not the steady one.
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    bool first;
    {
      std::lock_guard lock(mu);
      first = runs.empty();
      runs.emplace_back(job.key, job.deadline > now);
    }
    // Only the first run is slow; if later ones slept too, each would outlast its reservation
    // again. The result of the answer below is ignored because the slow job sends it after its own
    // reservation has ended.
    if (first) std::this_thread::sleep_for(500ms);
    (void)jc.CompleteJob(ctx, job.key, "{}");
  });
  // The queued job's reservation ran out while the slow one ran; it comes back and is served.
  ASSERT_TRUE(WaitUntil([&] { return gw.State(queued) == JobState::kCompleted; }));
  ASSERT_TRUE(client->Close());
  std::lock_guard lock(mu);
  for (const auto& [key, ahead] : runs) EXPECT_TRUE(ahead) << key;
  EXPECT_GE(log.Count(fmt::format("job {} of worker 'default' skipped", queued)), 1u) << log.Text();
}

TEST(Worker, CloseEndsAHeldLongPollAndCancelsRunningJobs) {
  GatewayDouble gw;
  ASSERT_TRUE(gw.Start());
  std::atomic<bool> started{false}, sawCancel{false};
  auto client = PlainClient(gw.Address());
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  auto worker = client->NewJobWorker(options, [&](const Context& ctx, JobClient&, const Job&) {
    started = true;
    ctx.SleepFor(60s);
    // Written after the sleep has ended, so the check after Close also shows that Close waits for
    // running handlers to return.
    sawCancel = ctx.Done();
  });
  gw.AddJob({});
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return gw.Activations().size() >= 1; }));
  ASSERT_TRUE(client->Close());  // would hang on the 10 s long poll and the 60 s sleep otherwise
  EXPECT_TRUE(sawCancel.load());
  auto after = client->CompleteJob(Context::Background(), 1, "{}");
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().Message(), HasSubstr("code = Canceled"));
}

// Six jobs, two handler threads: two start, four wait in the queue when the drain begins.
struct DrainCase {
  const char* name;
  bool startedJobsFinish;  // else they run until cancelled
  std::chrono::milliseconds drainTime;
  // These two split the two started jobs and so add up to 2; the four queued ones are counted as
  // handed back.
  int answered, abandoned;
};

class Drain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(Drain, HandsQueuedJobsBackAndBoundsTheWaitForStartedOnes) {
  const DrainCase& c = GetParam();
  GatewayDouble::Options one;
  one.partitions = 1;  // all six in one message: once a job started, all are in hand
  GatewayDouble gw(one);
  ASSERT_TRUE(gw.Start());
  for (int i = 0; i < 6; ++i) gw.AddJob({});
  std::atomic<int> started{0}, completed{0};
  std::atomic<bool> release{false};
  auto client = PlainClient(gw.Address());
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  options.concurrency = 2;
  auto worker = client->NewJobWorker(options, [&](const Context& ctx, JobClient& jc, const Job& job) {
    // Both threads are held here until release, which keeps the other four jobs queued while the
    // drain counts. A cancelled context ends the wait too, so a stop cannot hang on it.
    ++started;
    while (!release && !ctx.Done()) ctx.SleepFor(5ms);
    // In the case that outlasts the drain, this sleep ends with the cancellation and the job
    // returns without an answer, which is what the report calls abandoned.
    if (!c.startedJobsFinish) ctx.SleepFor(60s);
    if (ctx.Done()) return;
    if (jc.CompleteJob(ctx, job.key, "{}")) ++completed;
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));

  LogCapture log;
  auto [ctx, cancel] = Context::Background().WithTimeout(c.drainTime);
  // The started jobs go on once the drain has taken stock.
  std::thread releaser([&] {
    // The log line marks the moment the drain has counted. A release before it would free a thread
    // for a queued job, and more than 2 would have started. If the line does not appear, the
    // release still follows after the time limit, so the handlers are let go.
    WaitUntil([&] { return log.Text().find("draining jobs before stop") != std::string::npos; });
    release = true;
  });
  DrainReport report = client->Drain(ctx);
  releaser.join();
  EXPECT_EQ(report.started, 2);
  EXPECT_EQ(report.queued, 4);
  EXPECT_EQ(report.handedBack, 4);
  EXPECT_EQ(report.answered, c.answered);
  EXPECT_EQ(report.abandoned, c.abandoned);
  EXPECT_EQ(completed.load(), c.answered);
  EXPECT_THAT(log.Text(), HasSubstr("draining jobs before stop: 6 in hand, 2 started, 4 queued"));
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format("drain finished: {} answered, 4 handed back, {} abandoned",
                                                c.answered, c.abandoned)));
  // Taken between Drain and Close, so an activation sent by a poller that was still alive would
  // show as a difference.
  size_t activations = gw.Activations().size();
  ASSERT_TRUE(client->Close());
  EXPECT_EQ(started.load(), 2) << "no job starts once the drain began";
  EXPECT_EQ(gw.Activations().size(), activations) << "no activation after the drain";

  int handedBack = 0;
  for (const auto& a : gw.Answers()) {
    // The double lists completions as well, and those carry no hand-back to check.
    if (a.rpc != "FailJob") continue;
    ++handedBack;
    EXPECT_EQ(a.errorMessage, kHandedBackMessage);
    EXPECT_EQ(a.retries, 3) << "retries stay as they were";
    EXPECT_EQ(a.retryBackOff, 0);
  }
  EXPECT_EQ(handedBack, 4);
}

// Started jobs still running when the drain ends hand themselves back (retries unchanged, no
// back-off): counted as handed back, not abandoned, and the drain waits for that answer.
TEST(Worker, JobsCutOffAtTheDrainsEndAreHandedBack) {
  GatewayDouble::Options one;
  one.partitions = 1;
  GatewayDouble gw(one);
  ASSERT_TRUE(gw.Start());
  for (int i = 0; i < 5; ++i) gw.AddJob({});
  std::atomic<int> started{0};
  auto client = PlainClient(gw.Address());
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  options.concurrency = 2;
  auto worker = client->NewJobWorker(options, [&](const Context& ctx, JobClient& jc, const Job& job) {
    ++started;
    ctx.SleepFor(60s);
    // The job's own context is already cancelled at this point, so the answer needs a fresh one
    // with its own limit.
    auto [answer, cancel] = Context::Background().WithTimeout(5s);
    (void)jc.FailJob(answer, job.key, job.retries, kStoppedMessage, 0ms);
    cancel();
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  LogCapture log;
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  DrainReport report = client->Drain(ctx);
  EXPECT_EQ(report.answered, 0);
  // The two started jobs, which answer for themselves, plus the three that were still queued.
  EXPECT_EQ(report.handedBack, 5);
  EXPECT_EQ(report.abandoned, 0);
  EXPECT_THAT(log.Text(), HasSubstr("drain finished: 0 answered, 5 handed back, 0 abandoned"));
  ASSERT_TRUE(client->Close());
  std::map<std::string, int> byMessage;
  for (const auto& a : gw.Answers()) {
    EXPECT_EQ(a.retries, 3);
    EXPECT_EQ(a.retryBackOff, 0);
    ++byMessage[a.errorMessage];
  }
  // The message tells who gave the job back: the handler for the two that were cut off, the client
  // for the three that had not started.
  EXPECT_EQ(byMessage[std::string(kStoppedMessage)], 2);
  EXPECT_EQ(byMessage[std::string(kHandedBackMessage)], 3);
}

// A listener that takes connections and never speaks: every call to it waits for its deadline.
class BlackHole {
 public:
  // The zeroed address carries port 0, which lets the system choose a free port; getsockname then
  // reads it back. listen alone is enough for connections to be established, as the kernel
  // completes them in the backlog without an accept.
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BlackHole() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Once a stop began, its bound ends a request whatever the request's own deadline, and a stop cut
// short ends the requests in flight and those sent later at once.
TEST(Client, StopBoundsAndCancelsRequests) {
  BlackHole hole;
  auto client = PlainClient(hole.Address());
  // The request's own limit is far beyond the 5 s allowed below, so a quick end can only come from
  // the client's bound.
  auto [ctx, cancel] = Context::Background().WithTimeout(20s);

  auto begun = std::chrono::steady_clock::now();
  client->BoundRequests(Context::Clock::now() + 300ms);
  auto bounded = client->CompleteJob(ctx, 1, "{}");
  ASSERT_FALSE(bounded.has_value());
  EXPECT_THAT(bounded.error().Message(), HasSubstr("code = DeadlineExceeded"));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);

  // A bound set later does not lengthen the earlier one: the cut below comes from CancelRequests.
  client->BoundRequests(Context::Clock::now() + 20s);
  auto [late, cancelLate] = Context::Background().WithTimeout(20s);
  std::thread cutter([&] {
    std::this_thread::sleep_for(200ms);
    client->CancelRequests();
  });
  begun = std::chrono::steady_clock::now();
  auto cut = client->FailJob(late, 1, 2, "m", 0ms);
  // Joined before the assertions: a failing ASSERT would return with the thread still joinable,
  // and its destructor would end the whole program.
  cutter.join();
  ASSERT_FALSE(cut.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  auto after = client->FailJob(late, 1, 2, "m", 0ms);
  ASSERT_FALSE(after.has_value());
  // The cancellation and the first bound, long past by now, can each end this call, so either code
  // is accepted.
  EXPECT_THAT(after.error().Message(), ::testing::AnyOf(HasSubstr("code = Canceled"),
                                                         HasSubstr("code = DeadlineExceeded")));
  cancel();
  cancelLate();
  ASSERT_TRUE(client->Close());
}

// A request refused for its size can never succeed: not back-pressure, so neither retried nor
// backed off, and the message names both sizes. Real back-pressure stays transient.
TEST(StatusError, SizeRefusalIsFinalAndBackPressureTransient) {
  // The verdict needs both the status code and the wording. Text that starts like a size refusal
  // but cannot be parsed stays final, with "over the limit" in place of the numbers, while the
  // same wording under UNAVAILABLE stays transient.
  struct Case {
    grpc::StatusCode code;
    std::string desc;
    errors::Code want;
    std::string message;  // a part of the error's text
  } cases[] = {
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (5242937 vs. 4194304)",
       errors::Code::kInvalidArgument,
       "the request is too large for the gateway: 5242937 bytes, the limit is 4194304 bytes (rpc error: "
       "code = ResourceExhausted desc = Received message larger than max (5242937 vs. 4194304))"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Sent message larger than max (900 vs. 512)",
       errors::Code::kInvalidArgument, "900 bytes, the limit is 512 bytes"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (garbled",
       errors::Code::kInvalidArgument, "too large for the gateway: over the limit"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "Expected to handle gRPC request, but request could not be processed",
       errors::Code::kUnavailable, "code = ResourceExhausted desc = Expected"},
      {grpc::StatusCode::UNAVAILABLE, "Received message larger than max (1 vs. 0)", errors::Code::kUnavailable,
       "code = Unavailable"},
  };
  for (const auto& c : cases) {
    Error e = StatusError(grpc::Status(c.code, c.desc));
    EXPECT_EQ(e.code(), c.want) << c.desc;
    EXPECT_EQ(e.Transient(), c.want == errors::Code::kUnavailable) << c.desc;
    EXPECT_THAT(e.Message(), HasSubstr(c.message)) << c.desc;
  }
}

TEST(CheckJobDeadline, RefusesADeadlineBeyondTheReservation) {
  // Zero and negative values pass. The limit itself is allowed: 300000 equals the reservation and
  // is accepted, 300001 is the first value refused.
  struct Case {
    int64_t jobDeadline;
    bool accepted;
  } cases[] = {{0, true}, {-1, true}, {60000, true}, {300000, true}, {300001, false}, {3600000, false}};
  for (const auto& c : cases) {
    config::Zeebe settings;
    settings.JobDeadline = c.jobDeadline;
    auto checked = CheckJobDeadline(settings);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.jobDeadline;
    if (!checked) {
      EXPECT_EQ(checked.error().Message(),
                fmt::format("Zeebe.JobDeadline {} ms is longer than the 300000 ms the gateway reserves a "
                            "job for this worker: another worker could take the job while it still runs",
                            c.jobDeadline));
      // The same settings must also stop NewZeebe, so that no worker runs with such a deadline.
      auto made = NewZeebe(settings);
      EXPECT_FALSE(made.has_value()) << "refused at start";
    }
  }
}

// The first case ends soon after the release, so its 10 s is only an upper bound; the second has
// to use up its 500 ms. The names become part of the test names, where spaces are not allowed.
INSTANTIATE_TEST_SUITE_P(Worker, Drain,
                         ::testing::Values(DrainCase{"StartedJobsFinish", true, 10s, 2, 0},
                                           DrainCase{"StartedJobsOutlastTheDrain", false, 500ms, 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Client, OAuthTokenIsFetchedOnceAndSentAsBearer) {
  httplib::Server auth;
  std::atomic<int> requests{0};
  std::string lastBody;
  auth.Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    lastBody = req.body;
    res.set_content(R"({"access_token":"tok-1","expires_in":3600,"token_type":"Bearer"})",
                    "application/json");
  });
  // Bound before the serving thread starts, so the port is known when the token URL is built.
  int authPort = auth.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { auth.listen_after_bind(); });
  // Declared after the thread and so destroyed before it: stop makes listen_after_bind return, and
  // the jthread can then be joined. In the opposite order the join would wait forever, on an early
  // return from a failed ASSERT as well.
  struct StopAuth {
    httplib::Server& s;
    ~StopAuth() { s.stop(); }
  } stopAuth{auth};

  GatewayDouble gw;
  ASSERT_TRUE(gw.Start());
  auto options = ResolveOptions(
      {gw.Address(), true},
      EnvOf({{"ZEEBE_CLIENT_ID", "my id"},
             {"ZEEBE_CLIENT_SECRET", "s&cret"},
             {"ZEEBE_AUTHORIZATION_SERVER_URL", fmt::format("http://127.0.0.1:{}/token", authPort)}}));
  ASSERT_TRUE(options.has_value());
  auto client = Client::Create(*options);
  ASSERT_TRUE(client.has_value());
  int64_t key = gw.AddJob({});
  JobWorkerOptions wo;
  wo.jobType = "searchExTableRecord";
  auto worker = (*client)->NewJobWorker(wo, [&](const Context& ctx, JobClient& jc, const Job& job) {
    ASSERT_TRUE(jc.CompleteJob(ctx, job.key, "{}"));
  });
  ASSERT_TRUE(gw.WaitForAccepted(1, 10s));
  ASSERT_TRUE((*client)->Close());

  EXPECT_EQ(gw.State(key), JobState::kCompleted);
  for (const auto& a : gw.Activations()) EXPECT_EQ(a.authorization, "Bearer tok-1");
  // The activations and the completion share one token, which is valid for 3600 s. A fetch for
  // each call would raise this count.
  EXPECT_EQ(requests.load(), 1);
  EXPECT_THAT(lastBody, HasSubstr("grant_type=client_credentials"));
  // The id and the secret hold characters that a form body must escape: the space becomes %20 and
  // the ampersand %26. Left as it is, the ampersand would end the secret after "s" and begin
  // another field.
  EXPECT_THAT(lastBody, HasSubstr("client_id=my%20id"));
  EXPECT_THAT(lastBody, HasSubstr("client_secret=s%26cret"));
  EXPECT_THAT(lastBody, HasSubstr("audience=127.0.0.1"));
}

}  // namespace
}  // namespace rowlark::service::gateway

namespace rowlark::service::gateway {
namespace {

TEST(GatewayDoubleProgram, HandsOutTheFileAndPrintsEachAnswer) {
  const char* bin = std::getenv("ROWLARK_BINARY_DIR");
  ASSERT_NE(bin, nullptr) << "ROWLARK_BINARY_DIR is not set (run through ctest)";
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/rowlark-gwd-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string jobsPath = std::string(dir) + "/jobs.json";
  {
    // The inner scope closes the stream, so the whole file is on disk before the program reads it.
    std::ofstream f(jobsPath);
    f << R"([{"customHeaders":{"config":{"table":"t"}},"variables":{"#project":"p","n":2},
              "retries":1,"elementId":"e1","bpmnProcessId":"demo"},
             {"variables":{"#project":"p"},"retries":1,"elementId":"e2"}])";
  }
  GatewayDouble probe;  // finds a free port
  ASSERT_TRUE(probe.Start());
  int port = probe.Port();
  probe.Stop();

  // The program ends by itself after two answers, one for each job in the file. Its error output
  // is dropped, which leaves only the printed answers in the pipe.
  std::string cmd = fmt::format("{}/gateway-double --port {} --jobs {} --exit-after 2 2>/dev/null", bin,
                                port, jobsPath);
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::mutex mu;
  std::vector<Job> got;
  // The program may not be listening yet; the worker's repeated activations bridge that gap.
  auto client = PlainClient(fmt::format("127.0.0.1:{}", port));
  JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  auto worker = client->NewJobWorker(options, [&](const Context& ctx, JobClient& jc, const Job& job) {
    {
      std::lock_guard lock(mu);
      got.push_back(job);
    }
    if (job.elementId == "e1") {
      ASSERT_TRUE(jc.CompleteJob(ctx, job.key, R"({"#project":"p","e1":{"ok":true}})"));
    } else {
      ASSERT_TRUE(FailJob(ctx, jc, job, "nope \"quoted\""));
    }
  });
  std::string lines;
  // Reading to the end of the pipe is also the wait for both jobs, since the pipe closes when the
  // program exits. pclose then yields its exit status.
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, out)) lines.append(buf, n);
  EXPECT_EQ(pclose(out), 0);
  ASSERT_TRUE(client->Close());

  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 2u);
  const Job& first = got[0].elementId == "e1" ? got[0] : got[1];
  // A header value that is an object arrives as a string holding its JSON text, hence the escaped
  // quotes; the variables keep their structure.
  EXPECT_EQ(first.customHeaders, R"({"config":"{\"table\":\"t\"}"})");
  EXPECT_EQ(first.variables, R"({"#project":"p","n":2})");
  EXPECT_EQ(first.bpmnProcessId, "demo");
  // This text goes through fmt, where a doubled brace stands for a single one and {} takes the
  // job's key. The last check below is not formatted, so its brace is single.
  EXPECT_THAT(lines, HasSubstr(fmt::format(
                         R"({{"rpc":"CompleteJob","jobKey":{},"status":0,"bpmnProcessId":"demo",)"
                         R"("elementId":"e1","variables":{{"#project":"p","e1":{{"ok":true}}}}}})" "\n",
                         first.key)));
  EXPECT_THAT(lines, HasSubstr(R"("rpc":"FailJob")"));
  // The job came with one retry and the helper reports 0 left.
  EXPECT_THAT(lines, HasSubstr(R"("retries":0,"errorMessage":"nope \"quoted\"","retryBackOff":0})"));
}

}  // namespace
}  // namespace rowlark::service::gateway
