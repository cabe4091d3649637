/*
 * Builds the process's Prometheus metrics and updates them from the recording functions. The first
 * use of M() makes one registry with its families, and later calls share it. Metrics without
 * labels are bound once as references, while labelled ones are found through a Children index that
 * maps label values to the metric under a lock of its own. The fixed lists and the Known functions
 * create series ahead of use, so that they stand at 0 until something is recorded. Exposition
 * turns the current values of the same registry into text.
 */
#include "service/ops/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/util/mutex.h"

namespace rowlark::service::ops::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Histogram;

// Upper bounds in seconds, which must ascend. A job of 0.3 s lies above 0.25 and is counted in the
// 0.5 bucket; one longer than 60 s falls into the implicit +Inf bucket.
const Histogram::BucketBoundaries kJobSeconds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                              1,     2.5,  5,     10,   30,  60};
// Starts at 5 microseconds: a run of 20 microseconds lands in the 50 microsecond bucket here, but
// would vanish in the first bucket of either other list.
const Histogram::BucketBoundaries kEvalSeconds{0.000005, 0.00001, 0.00005, 0.0001, 0.0005, 0.001,
                                               0.0025,   0.005,   0.01,    0.05,   0.25,   1, 5};
// KnownRestServices and RestRequest must both pass this list, because the bounds of a series are
// fixed by whichever call creates it.
const Histogram::BucketBoundaries kRestSeconds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,  0.5,    1,     2.5,  5,     10,   30};

// The children of a family with labels, found once per set of label values. The family's own Add
// builds a new metric (for a histogram, its buckets) on every call before it looks for the one it
// has; this looks first, without allocating. Like the family, it keeps every set of values seen.
template <typename T>
class Children {
 public:
  explicit Children(prometheus::Family<T>& family) : family_(family) {}

  // `values` are the values of `names`, in order; `args` make the metric the first time.
  template <size_t N, typename... Args>
  T& Of(const std::array<const char*, N>& names, const std::array<std::string_view, N>& values,
        const Args&... args) {
    // Held from the lookup through the insertion, so two threads with the same new values cannot
    // both insert. The caller updates the returned metric after the lock is released.
    MutexLock lock(mu_);
    // The views are compared with the stored strings directly, so a hit builds no string. `args`
    // are ignored then: a histogram keeps its first buckets.
    if (auto it = found_.find(values); it != found_.end()) return *it->second;
    prometheus::Labels labels;
    for (size_t i = 0; i < N; ++i) labels.emplace(names[i], std::string(values[i]));
    T& child = family_.Add(labels, args...);
    // The key owns copies because the caller's views may point to temporaries, as in RestRequest.
    // The pointer stays valid because the family owns the metric and nothing here removes it.
    found_.emplace(std::vector<std::string>(values.begin(), values.end()), &child);
    return child;
  }

 private:
  // Lists of values in order, whether held as strings or looked up as views.
  struct ValuesLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };

  prometheus::Family<T>& family_;
  Mutex mu_;
  std::map<std::vector<std::string>, T*, ValuesLess> found_ GUARDED_BY(mu_);
};

// Families live as long as the registry; both are made once and never destroyed, so recording
// from threads that outlive main's return stays safe.
struct Metrics {
  // Must stay the first member: the initialisers below run in declaration order and register into
  // it. For the same reason `outcomes` follows `evaluations`, and each Children follows its
  // family.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  // Add({}) makes the one series without labels at once, so it is exposed as 0 before anything is
  // recorded.
  prometheus::Counter& activated = BuildCounter()
      .Name("rowlark_jobs_activated_total").Help("Jobs received from the gateway.")
      .Register(*registry).Add({});
  prometheus::Counter& completed = BuildCounter()
      .Name("rowlark_jobs_completed_total").Help("Jobs answered with a complete request.")
      .Register(*registry).Add({});
  prometheus::Family<prometheus::Counter>& failed = BuildCounter()
      .Name("rowlark_jobs_failed_total").Help("Jobs answered with a fail request, by cause.")
      .Register(*registry);
  prometheus::Counter& handedBack = BuildCounter()
      .Name("rowlark_jobs_handed_back_total")
      .Help("Jobs handed back at stop, retries unchanged: unstarted ones, and those cut off at the "
            "drain's end.")
      .Register(*registry).Add({});
  Histogram& jobSeconds = BuildHistogram()
      .Name("rowlark_job_duration_seconds").Help("Time from a job's start to its answer.")
      .Register(*registry).Add({}, kJobSeconds);
  prometheus::Gauge& inHand = BuildGauge()
      .Name("rowlark_jobs_in_hand").Help("Jobs activated and not yet answered or handed back.")
      .Register(*registry).Add({});
  prometheus::Family<prometheus::Counter>& activations = BuildCounter()
      .Name("rowlark_activation_requests_total")
      .Help("Activation requests sent to the gateway, by the gateway's status.")
      .Register(*registry);
  prometheus::Family<prometheus::Counter>& activationFailures = BuildCounter()
      .Name("rowlark_activation_request_failures_total")
      .Help("Activation requests that failed, by the gateway's status.")
      .Register(*registry);
  prometheus::Family<prometheus::Counter>& evaluations = BuildCounter()
      .Name("rowlark_settings_evaluations_total").Help("Settings strings evaluated, by outcome.")
      .Register(*registry);
  Histogram& evalSeconds = BuildHistogram()
      .Name("rowlark_settings_evaluation_duration_seconds")
      .Help("Time to evaluate one settings string.")
      .Register(*registry).Add({}, kEvalSeconds);
  prometheus::Family<prometheus::Counter>& rest = BuildCounter()
      .Name("rowlark_rest_requests_total")
      .Help("Requests to the platform's REST services, by service and status class.")
      .Register(*registry);
  prometheus::Family<Histogram>& restSeconds = BuildHistogram()
      .Name("rowlark_rest_request_duration_seconds")
      .Help("Time of one request to a REST service, by service.")
      .Register(*registry);
  prometheus::Counter& redisErrors = BuildCounter()
      .Name("rowlark_redis_errors_total").Help("Redis commands that failed.")
      .Register(*registry).Add({});
  prometheus::Counter& mongoErrors = BuildCounter()
      .Name("rowlark_mongodb_errors_total").Help("MongoDB operations that failed.")
      .Register(*registry).Add({});
  prometheus::Counter& cacheHits = BuildCounter()
      .Name("rowlark_definition_cache_hits_total")
      .Help("Definition reads answered from the Redis cache.")
      .Register(*registry).Add({});
  prometheus::Counter& cacheFills = BuildCounter()
      .Name("rowlark_definition_cache_fills_total")
      .Help("Definition reads answered from MongoDB and written to the cache.")
      .Register(*registry).Add({});
  // Settings strings run in microseconds: their counters are found once, not per call.
  prometheus::Counter* outcomes[4] = {&evaluations.Add({{"outcome", "value"}}),
                                      &evaluations.Add({{"outcome", "failed"}}),
                                      &evaluations.Add({{"outcome", "time_limit"}}),
                                      &evaluations.Add({{"outcome", "heap_limit"}})};
  Children<prometheus::Counter> failedBy{failed};
  Children<prometheus::Counter> activationsBy{activations};
  Children<prometheus::Counter> activationFailuresBy{activationFailures};
  Children<prometheus::Counter> restBy{rest};
  Children<Histogram> restSecondsBy{restSeconds};
  prometheus::Family<prometheus::Gauge>& buildInfo = BuildGauge()
      .Name("rowlark_build_info").Help("Always 1; the label carries the version.")
      .Register(*registry);
};

// Label names, in the order of the values passed to Of. Swapping either side would file services
// under status_class without an error.
constexpr std::array<const char*, 1> kCause{"cause"}, kStatus{"status"}, kService{"service"};
constexpr std::array<const char*, 2> kServiceAndClass{"service", "status_class"};
constexpr std::string_view kCauses[] = {"headers", "config", "variables", "templates", "task",
                                        "gateway_request"};
constexpr std::string_view kStatusClasses[] = {"2xx", "3xx", "4xx", "5xx", "error"};

// C++ makes the initialisation of a local static thread-safe, so concurrent first callers wait for
// one Metrics and then share it.
Metrics& M() {
  static auto* m = [] {
    auto* made = new Metrics();
    // The causes are a fixed list: every scrape shows each from the start.
    for (std::string_view cause : kCauses) made->failedBy.Of(kCause, {cause});
    return made;
  }();
  return *m;
}

// Integer division keeps the hundreds: 204 / 100 is 2 and gives "2xx". Zero or less means that no
// reply came.
std::string StatusClass(int status) {
  if (status <= 0) return "error";
  return std::to_string(status / 100) + "xx";
}

}  // namespace

// Asking for a child without incrementing it is enough to create its series at 0. A repeated
// status just finds the existing child.
void KnownActivationStatuses(std::span<const std::string_view> statuses) {
  Metrics& m = M();
  for (std::string_view status : statuses) {
    m.activationsBy.Of(kStatus, {status});
    if (status != "OK") m.activationFailuresBy.Of(kStatus, {status});
  }
}

void KnownRestServices(std::span<const std::string_view> services) {
  Metrics& m = M();
  for (std::string_view service : services) {
    for (std::string_view statusClass : kStatusClasses) m.restBy.Of(kServiceAndClass, {service, statusClass});
    m.restSecondsBy.Of(kService, {service}, kRestSeconds);
  }
}

void JobsActivated(int count) { M().activated.Increment(count); }
void JobCompleted() { M().completed.Increment(); }
void JobFailed(std::string_view cause) { M().failedBy.Of(kCause, {cause}).Increment(); }
void JobsHandedBack(int count) { M().handedBack.Increment(count); }
void JobDuration(double seconds) { M().jobSeconds.Observe(seconds); }
// Adds a change and never sets an absolute value, so callers must balance raises and reductions or
// the gauge drifts.
void JobsInHand(int delta) { M().inHand.Increment(delta); }

// Each request counts in the first family, and one that is not OK in the second too: two OK and
// one UNAVAILABLE give 3 requests and 1 failure.
void ActivationRequest(std::string_view status) {
  Metrics& m = M();
  m.activationsBy.Of(kStatus, {status}).Increment();
  if (status != "OK") m.activationFailuresBy.Of(kStatus, {status}).Increment();
}

void Evaluation(std::string_view outcome, double seconds) {
  Metrics& m = M();
  // The indexes follow the order in which Metrics fills `outcomes`. A name that matches none of
  // the three tested here, "failed" included, counts as failed.
  prometheus::Counter* counter = outcome == "value"        ? m.outcomes[0]
                                 : outcome == "time_limit" ? m.outcomes[2]
                                 : outcome == "heap_limit" ? m.outcomes[3]
                                                           : m.outcomes[1];
  counter->Increment();
  m.evalSeconds.Observe(seconds);
}

void RestRequest(std::string_view service, int status, double seconds) {
  Metrics& m = M();
  // The temporary string from StatusClass lives until the end of this statement, long enough for
  // Of to compare it and copy it if it is new.
  m.restBy.Of(kServiceAndClass, {service, StatusClass(status)}).Increment();
  m.restSecondsBy.Of(kService, {service}, kRestSeconds).Observe(seconds);
}

void RedisError() { M().redisErrors.Increment(); }
void MongoDBError() { M().mongoErrors.Increment(); }
void CacheHit() { M().cacheHits.Increment(); }
void CacheFill() { M().cacheFills.Increment(); }

void SetBuildInfo(std::string_view version) {
  // Each distinct version makes a series that is never removed, so a second call with another
  // version would leave both at 1.
  M().buildInfo.Add({{"version", std::string(version)}}).Set(1);
}

std::string Exposition() {
  return prometheus::TextSerializer().Serialize(M().registry->Collect());
}

}  // namespace rowlark::service::ops::metrics
