// The service's metrics, kept like the logger as one process-wide sink: components record what
// happened through these functions and the ops endpoint reads them all in the Prometheus text
// exposition format. Recording never fails, allocates only on a label value's first use, and is
// safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace rowlark::service::ops::metrics {

// Label values known before they occur. Their series show 0 from the first scrape on, so that a
// rate or an absence alert has them from the start; the failure causes and the evaluation
// outcomes below are known here, these name the rest (any other value still counts when it comes).
void KnownActivationStatuses(std::span<const std::string_view> statuses);
void KnownRestServices(std::span<const std::string_view> services);

// Jobs.
void JobsActivated(int count);
void JobCompleted();
// `cause`: one of "headers", "config", "variables", "templates", "task", "gateway_request".
void JobFailed(std::string_view cause);
void JobsHandedBack(int count);
void JobDuration(double seconds);
void JobsInHand(int delta);

// Activation requests; `status` is the gateway's status code name ("OK" for success).
void ActivationRequest(std::string_view status);

// Settings strings; `outcome`: "value", "failed", "time_limit" or "heap_limit".
void Evaluation(std::string_view outcome, double seconds);

// REST requests; `status` is the HTTP status, 0 when no reply came.
void RestRequest(std::string_view service, int status, double seconds);

void RedisError();
void MongoDBError();
void CacheHit();
void CacheFill();

void SetBuildInfo(std::string_view version);

// Every metric, in the text exposition format (version 0.0.4).
std::string Exposition();

}  // namespace rowlark::service::ops::metrics
