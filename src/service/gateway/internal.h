// Pieces shared by the client and its workers; not part of the component's interface.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "gateway.grpc.pb.h"
#include "service/context/single_flight.h"
#include "service/gateway/zeebe.h"

namespace rowlark::service::gateway {

// The status code's name as errors spell it ("Unavailable").
std::string_view CodeName(grpc::StatusCode code);

// A request refused for its size: the message's bytes and the limit, as the transport names them
// (0 when it does not).
struct MessageTooLarge {
  uint64_t size = 0;
  uint64_t limit = 0;
};
std::optional<MessageTooLarge> SizeRefusal(const grpc::Status& status);

// "rpc error: code = Unavailable desc = ...", with the matching error code. A request refused for
// its size is not back-pressure: "the request is too large for the gateway: N bytes, the limit is
// M bytes (rpc error: ...)", kInvalidArgument, so it is neither retried nor backed off.
Error StatusError(const grpc::Status& status);

// Fetches and caches an access token for the client-credentials grant. One fetch runs at a time;
// callers that need the token meanwhile share its answer, each waiting within its own deadline.
// The lock is never held during the fetch.
class TokenSource {
 public:
  explicit TokenSource(OAuthOptions options) : options_(std::move(options)) {}
  [[nodiscard]] Result<std::string> Token(const Context& ctx);

 private:
  // The kept token while it is not due for renewal.
  std::optional<std::string> Kept();

  OAuthOptions options_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point renewAt_{};
  SingleFlight<std::monostate, std::string> fetches_;  // one key: there is one token
};

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<grpc::Channel> channel;                  // reset by Close
  std::shared_ptr<gateway_protocol::Gateway::Stub> stub;  // reset by Close
  std::unique_ptr<TokenSource> tokens;

  std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<JobWorker>> workers;

  // Outcome of the newest activation request of any worker, for readiness.
  mutable std::mutex contactMu;
  std::optional<std::chrono::steady_clock::time_point> lastContact;  // when one last reached it
  std::optional<Error> lastActivationError;                         // set while the newest failed
  void RecordActivation(grpc::StatusCode code, const Error& error);
  // A unary call's status: the gateway's own answers count as contact.
  void RecordAnswer(grpc::StatusCode code);

  // The stop's bound on requests (see Client::BoundRequests and CancelRequests), and the calls in
  // flight that CancelRequests ends.
  mutable std::mutex callsMu;
  std::optional<Context::Clock::time_point> requestsUntil;
  bool requestsCancelled = false;
  std::set<grpc::ClientContext*> callsInFlight;
  std::optional<Context::Clock::time_point> RequestsUntil() const;
  bool RequestsCancelled() const;
  // Registers a call for CancelRequests; false (and not registered) once requests are cancelled.
  bool Track(grpc::ClientContext* call);
  void Untrack(grpc::ClientContext* call);

  // The stub, or an error once the client is closed.
  [[nodiscard]] Result<std::shared_ptr<gateway_protocol::Gateway::Stub>> Stub();
  // The channel, or null once the client is closed.
  std::shared_ptr<grpc::Channel> Channel();
  // Deadline from `ctx`, bearer token when configured; fails when `ctx` is already done.
  [[nodiscard]] Status PrepareCall(grpc::ClientContext& call, const Context& ctx);
  template <typename Request, typename Response, typename Method>
  [[nodiscard]] Status Unary(const Context& ctx, Method method, const Request& req, Response& resp);
  // Same, for a call with its own deadline.
  [[nodiscard]] Status PrepareCall(grpc::ClientContext& call, std::chrono::milliseconds deadline);
};

[[nodiscard]] std::shared_ptr<JobWorker> StartWorker(Client::Impl& impl, JobClient& client,
                                                     JobWorkerOptions options, JobHandler handler);

}  // namespace rowlark::service::gateway
