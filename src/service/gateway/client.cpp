/*
 * Connects to the gateway over gRPC: turns settings and environment into options, builds the
 * channel and stub, and sends unary requests on them. Such a request goes through Unary, which
 * borrows the stub, sets deadline and token, registers the call so that a stop can cancel it, and
 * turns a bad status into an Error. The changing state in Impl is split between three locks: mu
 * for channel, stub and workers, callsMu for the stop's bound and the calls in flight, contactMu
 * for what the readiness checks read. For an orderly stop Drain comes before Close, because Close
 * cancels the jobs still running.
 */
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "service/gateway/internal.h"
#include "service/logger/logger.h"
#include "service/util/mutex.h"

namespace rowlark::service::gateway {
namespace {

constexpr std::string_view kDefaultPort = "26500";
constexpr std::string_view kDefaultHost = "localhost";
// Tried in this order; the first file that opens wins.
constexpr const char* kSystemRoots[] = {"/etc/ssl/certs/ca-certificates.crt",
                                        "/etc/pki/tls/certs/ca-bundle.crt"};


errors::Code ErrorCode(grpc::StatusCode code) {
  // RESOURCE_EXHAUSTED shares kUnavailable with a gateway that is down, so callers see both as
  // worth a later retry. StatusError filters out requests refused for their size before it asks
  // here.
  switch (code) {
    case grpc::StatusCode::CANCELLED: return errors::Code::kCanceled;
    case grpc::StatusCode::INVALID_ARGUMENT: return errors::Code::kInvalidArgument;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return errors::Code::kTimeout;
    case grpc::StatusCode::NOT_FOUND: return errors::Code::kNotFound;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return errors::Code::kUnavailable;
    case grpc::StatusCode::INTERNAL: return errors::Code::kInternal;
    default: return errors::Code::kUnknown;
  }
}

// A context that is already done fails the call the way the transport would.
Error ContextError(const Context& ctx) {
  // Any cause other than a cancellation is reported as a passed deadline, which ErrorCode then
  // maps to kTimeout.
  Error cause = ctx.Cause();
  return StatusError(grpc::Status(cause.code() == errors::Code::kCanceled
                                      ? grpc::StatusCode::CANCELLED
                                      : grpc::StatusCode::DEADLINE_EXCEEDED,
                                  cause.Message()));
}

std::string NonEmpty(const Getenv& env, std::string_view name) {
  // An unset variable and one set to nothing look the same to ResolveOptions, which therefore
  // tests only for empty().
  auto v = env(name);
  return v ? *v : std::string();
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: cannot read the file", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string HostOf(std::string_view address) {
  // Cuts at the last colon, so "gw:443" gives "gw" and "[::1]:26500" gives "[::1]", whose brackets
  // are then stripped to "::1". An address without a colon is taken whole.
  auto colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const ClientOptions& options) {
  // Returns before the certificate path is looked at, so an unreadable CA file does not matter on
  // a plaintext connection.
  if (options.plaintext) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions ssl;
  // A CA file that was asked for must open, otherwise Create fails. The system bundles are only
  // tried: when neither opens, pem_root_certs stays empty and gRPC falls back to its own default
  // roots.
  if (!options.caCertificatePath.empty()) {
    auto pem = ReadFile(options.caCertificatePath);
    if (!pem) return Fail(pem.error());
    ssl.pem_root_certs = std::move(*pem);
  } else {
    for (const char* path : kSystemRoots) {
      if (auto pem = ReadFile(path)) {
        ssl.pem_root_certs = std::move(*pem);
        break;
      }
    }
  }
  // The transport refuses anything older than TLS 1.2 and always verifies the peer.
  return grpc::SslCredentials(ssl);
}

}  // namespace

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

std::vector<std::string_view> StatusNames() {
  std::vector<std::string_view> names;
  // Walks the numeric range, which works because gRPC numbers its codes from 0 to 16 without gaps;
  // a name's index is therefore its code. The views point at string literals and stay valid for
  // the whole run.
  for (int code = grpc::StatusCode::OK; code <= grpc::StatusCode::UNAUTHENTICATED; ++code) {
    names.push_back(CodeName(static_cast<grpc::StatusCode>(code)));
  }
  return names;
}

std::optional<MessageTooLarge> SizeRefusal(const grpc::Status& status) {
  // RESOURCE_EXHAUSTED also stands for back-pressure, so only the message text tells the two
  // apart. Once the marker is found the result is a refusal even if the numbers cannot be read;
  // they then stay 0.
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
  // The transport's texts: "Received message larger than max (A vs. B)" from the gateway, "Sent
  // message larger than max (A vs. B)" from our own side.
  const std::string& text = status.error_message();
  constexpr std::string_view kMarker = "message larger than max (";
  auto at = text.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  MessageTooLarge out;
  const char* p = text.data() + at + kMarker.size();
  const char* end = text.data() + text.size();
  // For "(5000000 vs. 4194304)" this reads 5000000 and stops at the space; the five characters of
  // " vs. " are skipped and 4194304 becomes the limit. On failure from_chars leaves its target
  // untouched, so size keeps its 0.
  auto size = std::from_chars(p, end, out.size);
  if (size.ec != std::errc()) return out;
  std::string_view rest(size.ptr, static_cast<size_t>(end - size.ptr));
  if (!rest.starts_with(" vs. ")) return out;
  p = size.ptr + 5;
  if (std::from_chars(p, end, out.limit).ec != std::errc()) out.limit = 0;
  return out;
}

Error StatusError(const grpc::Status& status) {
  std::string text = fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                                 status.error_message());
  // Too large is not back-pressure: the same request would be refused again however long we wait.
  if (auto tooLarge = SizeRefusal(status)) {
    // A limit of 0 means that it could not be read, so the text names no numbers rather than wrong
    // ones.
    std::string sizes = tooLarge->limit > 0
                            ? fmt::format("{} bytes, the limit is {} bytes", tooLarge->size, tooLarge->limit)
                            : std::string("over the limit");
    return Error(fmt::format("the request is too large for the gateway: {} ({})", sizes, text),
                 errors::Code::kInvalidArgument);
  }
  return Error(std::move(text), ErrorCode(status.error_code()));
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy of the
  // name. The value is copied too, because a later change to the environment may overwrite
  // getenv's buffer.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<ClientOptions> ResolveOptions(const config::Zeebe& settings, const Getenv& env) {
  ClientOptions o;
  o.address = settings.GatewayAddress;
  o.plaintext = settings.UsePlaintextConnection;

  // Precedence from strongest to weakest: ZEEBE_ADDRESS, then host and port, then the settings,
  // then the defaults. Host and port replace the configured address as a whole: with only
  // ZEEBE_PORT=443 the result is "localhost:443", whatever host the settings name.
  std::string address = NonEmpty(env, "ZEEBE_ADDRESS");
  std::string host = NonEmpty(env, "ZEEBE_HOST");
  std::string port = NonEmpty(env, "ZEEBE_PORT");
  if (!address.empty()) {
    o.address = address;
  } else if (!host.empty() || !port.empty()) {
    o.address = fmt::format("{}:{}", host.empty() ? kDefaultHost : host,
                            port.empty() ? kDefaultPort : port);
  }
  if (o.address.empty()) o.address = fmt::format("{}:{}", kDefaultHost, kDefaultPort);

  if (std::string insecure = NonEmpty(env, "ZEEBE_INSECURE_CONNECTION"); !insecure.empty()) {
    // Only the exact word "true" selects plaintext. Any other non-empty value, "1" and "TRUE"
    // included, selects TLS even if the settings ask for plaintext.
    o.plaintext = insecure == "true";
  }
  o.caCertificatePath = NonEmpty(env, "ZEEBE_CA_CERTIFICATE_PATH");

  if (std::string keepAlive = NonEmpty(env, "ZEEBE_KEEP_ALIVE"); !keepAlive.empty()) {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(keepAlive.data(), keepAlive.data() + keepAlive.size(), ms);
    // The whole text must be one number: "30000" passes, while "30s" stops at the "s" and is
    // refused. Zero, negative and overflowing values are refused as well.
    if (ec != std::errc() || end != keepAlive.data() + keepAlive.size() || ms <= 0) {
      return Fail(fmt::format("ZEEBE_KEEP_ALIVE: \"{}\" is not a positive number of milliseconds",
                              keepAlive),
                  errors::Code::kInvalidArgument);
    }
    o.keepAlive = std::chrono::milliseconds(ms);
  }

  std::string clientId = NonEmpty(env, "ZEEBE_CLIENT_ID");
  std::string clientSecret = NonEmpty(env, "ZEEBE_CLIENT_SECRET");
  // Either variable alone switches OAuth on, so a half-finished setup fails here or at the
  // authorization server instead of silently sending requests without a token.
  if (!clientId.empty() || !clientSecret.empty()) {
    OAuthOptions oauth;
    oauth.clientId = clientId;
    oauth.clientSecret = clientSecret;
    oauth.authorizationServerUrl = NonEmpty(env, "ZEEBE_AUTHORIZATION_SERVER_URL");
    oauth.audience = NonEmpty(env, "ZEEBE_TOKEN_AUDIENCE");
    if (oauth.authorizationServerUrl.empty()) {
      return Fail("ZEEBE_AUTHORIZATION_SERVER_URL is required with ZEEBE_CLIENT_ID or ZEEBE_CLIENT_SECRET",
                  errors::Code::kInvalidArgument);
    }
    // Needs the final address, so this must stay after the address has been resolved.
    if (oauth.audience.empty()) oauth.audience = HostOf(o.address);
    o.oauth = std::move(oauth);
  }
  return o;
}

Status FailJob(const Context& ctx, JobClient& client, const Job& job, std::string_view message,
               std::chrono::milliseconds retryBackOff) {
  // Charges one attempt: a job with 3 retries is reported with 2. That difference is what lets the
  // worker's AnswerTracker count it as answered, since a handed-back job keeps its retries
  // unchanged. The call goes through the JobClient it was given, so the tracker sees it.
  auto sent = client.FailJob(ctx, job.key, job.retries - 1, message, retryBackOff);
  if (!sent) return Fail(sent.error().Wrap(fmt::format("fail job {}: ", job.key)));
  return {};
}

Result<std::shared_ptr<gateway_protocol::Gateway::Stub>> Client::Impl::Stub() {
  MutexLock lock(mu);
  if (!stub) {
    return Fail(StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "the client connection is closing")));
  }
  // The caller gets its own reference, so a Close that resets the member meanwhile does not
  // destroy the stub under a running call.
  return stub;
}

std::shared_ptr<grpc::Channel> Client::Impl::Channel() {
  MutexLock lock(mu);
  return channel;
}

Status Client::Impl::PrepareCall(grpc::ClientContext& call, const Context& ctx) {
  if (ctx.Done()) return Fail(ContextError(ctx));
  // The deadline is an absolute time fixed before the token is fetched, so the fetch uses up the
  // call's own time: with 10 s left and a fetch of 3 s, 7 s remain for the request. A context
  // without a deadline leaves the call without one.
  if (auto remaining = ctx.Remaining()) {
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*remaining));
  }
  if (tokens) {
    auto token = tokens->Token(ctx);
    if (!token) return Fail(token.error());
    call.AddMetadata("authorization", "Bearer " + *token);
  }
  return {};
}

Status Client::Impl::PrepareCall(grpc::ClientContext& call, std::chrono::milliseconds deadline) {
  auto [ctx, scope] = Context::Background().WithTimeout(deadline);
  return PrepareCall(call, ctx);
}

Result<std::shared_ptr<Client>> Client::Create(ClientOptions options) {
  // Comes first, so that a bad CA file ends creation before a channel exists.
  auto creds = Credentials(options);
  if (!creds) return Fail(creds.error());

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepAlive.count()));
  // A keepalive ping not acknowledged within these 20 s closes the connection. The 0 below lifts
  // gRPC's cap on pings sent while no data flows, which is the state of a long poll waiting for
  // jobs.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A gateway that comes back is found quickly; the worker's own backoff paces the polls.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // -1 removes the limit on received messages; otherwise gRPC's default would refuse a large batch
  // of activated jobs.
  args.SetMaxReceiveMessageSize(-1);

  auto impl = std::make_shared<Impl>();
  // Opens no connection yet, so Create succeeds while the gateway is down and the first requests
  // show the failure.
  impl->channel = grpc::CreateCustomChannel(options.address, *creds, args);
  impl->stub = gateway_protocol::Gateway::NewStub(impl->channel);
  if (options.oauth) impl->tokens = std::make_unique<TokenSource>(*options.oauth);
  // Moved last, because the address and the OAuth options are read from it above.
  impl->options = std::move(options);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() {
  bool closed;
  {
    // The lock is released before Close, which takes the same mutex and would otherwise deadlock.
    MutexLock lock(impl_->mu);
    closed = impl_->closed;
  }
  if (!closed) (void)Close();
}

// One unary call: stub, deadline and token, the call, the gateway's status as an error.
template <typename Request, typename Response, typename Method>
Status Client::Impl::Unary(const Context& ctx, Method method, const Request& req, Response& resp) {
  auto gateway = Stub();
  if (!gateway) return Fail(gateway.error());
  grpc::ClientContext call;
  // Once the stop began, its bound shortens the caller's deadline.
  Context bounded = ctx;
  Context::CancelScope release;
  // Replaces the context only when a bound is set; ctx.WithDeadline derives from the caller's
  // context, so its cancellation still counts during the token fetch.
  if (auto until = RequestsUntil()) std::tie(bounded, release) = ctx.WithDeadline(*until);
  auto prepared = PrepareCall(call, bounded);
  // The deadline now sits in the call itself, so the derived context has done its work. From here
  // CancelRequests reaches the call through Track.
  release.Cancel();
  if (!prepared) return prepared;
  // Registered only after the possibly slow preparation. Track tests the flag and inserts under
  // one lock, so a concurrent CancelRequests either finds the call in the set or makes this fail;
  // no call slips between.
  if (!Track(&call)) {
    return Fail(StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "the stop was cut short")));
  }
  grpc::Status status = ((**gateway).*method)(&call, req, &resp);
  // The set holds a raw pointer to a local object, so it must be removed before this function
  // returns. Keep any new early return out of the stretch between Track and here.
  Untrack(&call);
  // Noted before the status is judged, because a refusal such as NOT_FOUND also proves that the
  // gateway answers.
  RecordAnswer(status.error_code());
  if (!status.ok()) return Fail(StatusError(status));
  return {};
}

std::optional<Context::Clock::time_point> Client::Impl::RequestsUntil() const {
  MutexLock lock(callsMu);
  return requestsUntil;
}

bool Client::Impl::RequestsCancelled() const {
  MutexLock lock(callsMu);
  return requestsCancelled;
}

bool Client::Impl::Track(grpc::ClientContext* call) {
  MutexLock lock(callsMu);
  if (requestsCancelled) return false;
  callsInFlight.insert(call);
  return true;
}

void Client::Impl::Untrack(grpc::ClientContext* call) {
  MutexLock lock(callsMu);
  callsInFlight.erase(call);
}

void Client::BoundRequests(Context::Clock::time_point until) {
  MutexLock lock(impl_->callsMu);
  // The bound only ever tightens: after 10 s from now, a request for 20 s changes nothing. Calls
  // already prepared keep the deadline they were given.
  if (!impl_->requestsUntil || until < *impl_->requestsUntil) impl_->requestsUntil = until;
}

void Client::CancelRequests() {
  {
    MutexLock lock(impl_->callsMu);
    impl_->requestsCancelled = true;
    // Pulls the bound to the present unless it has already passed, so a later Unary derives a
    // deadline that is over.
    if (!impl_->requestsUntil || Context::Clock::now() < *impl_->requestsUntil)
      impl_->requestsUntil = Context::Clock::now();
    // A call not started yet is cancelled as it starts.
    for (grpc::ClientContext* call : impl_->callsInFlight) call->TryCancel();
  }
  // Done after callsMu is released, so that whatever this wakes can take the lock at once.
  impl_->requestsRoot.second.Cancel();
}

Status Client::CompleteJob(const Context& ctx, int64_t jobKey, std::string_view variables) {
  gateway_protocol::CompleteJobRequest req;
  req.set_jobkey(jobKey);
  req.set_variables(std::string(variables));
  gateway_protocol::CompleteJobResponse resp;
  return impl_->Unary(ctx, &gateway_protocol::Gateway::Stub::CompleteJob, req, resp);
}

Status Client::FailJob(const Context& ctx, int64_t jobKey, int32_t retries,
                       std::string_view errorMessage, std::chrono::milliseconds retryBackOff) {
  gateway_protocol::FailJobRequest req;
  req.set_jobkey(jobKey);
  req.set_retries(retries);
  req.set_errormessage(std::string(errorMessage));
  // Zero leaves the field unset. The worker's drain relies on this when it hands a job back with
  // unchanged retries and no delay.
  if (retryBackOff.count() > 0) req.set_retrybackoff(retryBackOff.count());
  gateway_protocol::FailJobResponse resp;
  return impl_->Unary(ctx, &gateway_protocol::Gateway::Stub::FailJob, req, resp);
}

Result<std::string> Client::GatewayVersion(const Context& ctx) {
  // The topology request serves here as a plain question that changes nothing at the gateway; only
  // the version is kept from its answer.
  gateway_protocol::TopologyRequest req;
  gateway_protocol::TopologyResponse resp;
  auto done = impl_->Unary(ctx, &gateway_protocol::Gateway::Stub::Topology, req, resp);
  if (!done) return Fail(done.error());
  return resp.gatewayversion();
}

std::string Client::Describe() const {
  // Doubled braces print as single ones: "&{GatewayAddress:localhost:26500
  // UsePlaintextConnection:true}". The OAuth options are left out, so the client secret does not
  // reach logs through this text.
  return fmt::format("&{{GatewayAddress:{} UsePlaintextConnection:{}}}", impl_->options.address,
                     impl_->options.plaintext);
}

Result<std::shared_ptr<JobWorker>> Client::NewJobWorker(JobWorkerOptions options,
                                                        JobHandler handler) {
  if (options.jobType.empty()) return Fail("job worker: empty job type", errors::Code::kInvalidArgument);
  // With no room for a job the poller would never activate any, and with no handler thread
  // activated jobs would sit in the queue until their timeout.
  if (options.maxJobsActive < 1 || options.concurrency < 1) {
    return Fail("job worker: max jobs active and concurrency must be at least 1",
                errors::Code::kInvalidArgument);
  }
  if (!handler) return Fail("job worker: no handler", errors::Code::kInvalidArgument);
  // Held from the closed check until the worker is listed. Otherwise Close could take the list in
  // between and leave a running worker that nobody stops. The new threads may need mu for the stub
  // or channel; they simply wait, as StartWorker does not wait for them.
  MutexLock lock(impl_->mu);
  if (impl_->closed) return Fail("job worker: client is closed");
  auto worker = StartWorker(*impl_, *this, std::move(options), std::move(handler));
  impl_->workers.push_back(worker);
  return worker;
}

WorkerProgress Client::Progress(std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<JobWorker>> workers;
  {
    // Copies the list so that the workers are asked without holding mu; the shared pointers keep
    // them alive meanwhile.
    MutexLock lock(impl_->mu);
    workers = impl_->workers;
  }
  WorkerProgress all;
  // Without workers nothing polls, so the answer starts as false. With workers, one that does not
  // poll makes the total false, and one overdue makes the total overdue.
  all.polling = !workers.empty();
  for (const auto& w : workers) {
    const WorkerProgress one = w->Progress(now);
    all.polling = all.polling && one.polling;
    all.overdue = all.overdue || one.overdue;
    all.running += one.running;
    all.queued += one.queued;
  }
  return all;
}

DrainReport& DrainReport::operator+=(const DrainReport& o) {
  // A worker that was already draining or closing returns an all-zero report, which leaves the
  // totals as they were.
  started += o.started;
  queued += o.queued;
  answered += o.answered;
  handedBack += o.handedBack;
  abandoned += o.abandoned;
  return *this;
}

void Client::Impl::RecordActivation(grpc::StatusCode code, const Error& error) {
  // Our own cancel at stop says nothing about the gateway.
  if (code == grpc::StatusCode::CANCELLED) return;
  MutexLock lock(contactMu);
  // Backpressure is an answer of a working gateway.
  if (code == grpc::StatusCode::OK || code == grpc::StatusCode::RESOURCE_EXHAUSTED) {
    // Success and back-pressure clear the error whichever worker caused it: the newest outcome
    // wins. A failure keeps the old contact time, so the two fields can be set together.
    lastContact = std::chrono::steady_clock::now();
    lastActivationError.reset();
  } else {
    lastActivationError = error;
  }
}

namespace {

// The gateway could not be reached or did not answer in time.
bool UnreachedGateway(const Error& error) {
  // RESOURCE_EXHAUSTED maps to kUnavailable too, but RecordActivation never stores an error for
  // it, so a stored kUnavailable does not mean back-pressure.
  return error.code() == errors::Code::kUnavailable || error.code() == errors::Code::kTimeout;
}

}  // namespace

void Client::Impl::RecordAnswer(grpc::StatusCode code) {
  // Only codes the gateway itself sends: the transport and our own deadline make the others.
  switch (code) {
    case grpc::StatusCode::OK:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      break;
    default:
      return;
  }
  // Refreshes only the contact time. A stored activation error stays, so completing jobs cannot
  // hide that new ones no longer arrive.
  MutexLock lock(contactMu);
  lastContact = std::chrono::steady_clock::now();
}

Status Client::CheckContact(const Context& ctx, std::chrono::steady_clock::duration window) {
  bool ask;
  {
    MutexLock lock(impl_->contactMu);
    const bool recent =
        impl_->lastContact && std::chrono::steady_clock::now() - *impl_->lastContact <= window;
    // A stored error decides alone: one of reachability is worth a new question, while a refusal
    // such as PERMISSION_DENIED goes straight to CheckActivations, which returns it. Without an
    // error the age counts: with a window of 30 s and the last contact 45 s ago, the gateway is
    // asked.
    ask = impl_->lastActivationError ? UnreachedGateway(*impl_->lastActivationError) : !recent;
  }
  if (!ask) return CheckActivations(window);
  gateway_protocol::TopologyRequest req;
  gateway_protocol::TopologyResponse resp;
  // Runs without contactMu, since Unary takes it in RecordAnswer. An OK answer thereby renews
  // lastContact, which is what lets the final CheckActivations pass.
  if (auto done = impl_->Unary(ctx, &gateway_protocol::Gateway::Stub::Topology, req, resp); !done) {
    return Fail(done.error().Wrap("the gateway did not answer: "));
  }
  if (resp.brokers_size() > 0) {
    // A gateway that answers with its brokers disproves an activation that could not reach it; a
    // refusal by the gateway itself stands until the next activation.
    MutexLock lock(impl_->contactMu);
    // Tested again because a poller may have stored a different error while the request was under
    // way.
    if (impl_->lastActivationError && UnreachedGateway(*impl_->lastActivationError)) {
      impl_->lastActivationError.reset();
    }
  }
  return CheckActivations(window);
}

Status Client::CheckActivations(std::chrono::steady_clock::duration window) const {
  MutexLock lock(impl_->contactMu);
  // An error outranks a recent contact, because both can be present at once.
  if (impl_->lastActivationError) {
    return Fail(impl_->lastActivationError->Wrap("the last activation request failed: "));
  }
  // Never having had contact counts as too old; an age exactly equal to the window still passes,
  // as in CheckContact.
  if (!impl_->lastContact || std::chrono::steady_clock::now() - *impl_->lastContact > window) {
    return Fail(fmt::format("no activation request reached the gateway in the last {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(window).count()));
  }
  return {};
}

DrainReport Client::Drain(const Context& ctx) {
  std::vector<std::shared_ptr<JobWorker>> workers;
  {
    MutexLock lock(impl_->mu);
    workers = impl_->workers;
  }
  DrainReport report;
  // Workers drain one after another under the same context, so time spent on the first is missing
  // for the next. They stay listed, and their handler threads end only in Close.
  for (auto& w : workers) report += w->Drain(ctx);
  logger::Infof("drain finished: {} answered, {} handed back, {} abandoned", report.answered,
                report.handedBack, report.abandoned);
  return report;
}

Status Client::Close() {
  std::vector<std::shared_ptr<JobWorker>> workers;
  {
    MutexLock lock(impl_->mu);
    if (impl_->closed) return Fail("client is already closed");
    // Set together with taking the list, so NewJobWorker refuses from here on and a second Close
    // finds nothing left to do.
    impl_->closed = true;
    workers.swap(impl_->workers);
  }
  // Called without mu: closing joins the poller, which may itself be waiting for mu in Stub or
  // Channel.
  for (auto& w : workers) w->Close();
  workers.clear();
  // In-flight calls keep their stub; the channel goes when the last of them returns.
  MutexLock lock(impl_->mu);
  // Only after the workers are closed, so that handlers finishing up can still send their answers.
  impl_->stub.reset();
  impl_->channel.reset();
  return {};
}

Status CheckJobDeadline(const config::Zeebe& settings, std::chrono::milliseconds reservation) {
  // Equal is allowed: a deadline of 30000 ms fits a reservation of 30000 ms, 30001 does not.
  if (settings.JobDeadline <= reservation.count()) return {};
  return Fail(fmt::format("Zeebe.JobDeadline {} ms is longer than the {} ms the gateway reserves a "
                          "job for this worker: another worker could take the job while it still "
                          "runs",
                          settings.JobDeadline, reservation.count()),
              errors::Code::kInvalidArgument);
}

Result<Component<std::shared_ptr<Client>>> NewZeebe(const config::Zeebe& settings) {
  if (auto checked = CheckJobDeadline(settings); !checked) return Fail(checked.error());
  auto options = ResolveOptions(settings);
  if (!options) return Fail(options.error());
  auto client = Client::Create(std::move(*options));
  if (!client) return Fail(client.error());
  std::shared_ptr<Client> c = *client;
  // The cleanup holds its own reference, copied before c is moved into the component, so the
  // client lives at least as long as the cleanup does. A failed close is only logged.
  Cleanup cleanup = [c] {
    if (auto closed = c->Close(); !closed) logger::Errorf("zb close error: {}", closed.error().Message());
  };
  return Component<std::shared_ptr<Client>>{std::move(c), std::move(cleanup)};
}

}  // namespace rowlark::service::gateway
