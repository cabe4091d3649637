// One CompleteJob round trip, like with like: the floor worker's bare stub on a default channel,
// the same stub on a channel with the client's arguments, and Client::CompleteJob (its bounded
// context, tracking and contact record on top); each alone on its channel and beside an open
// activation long poll on the same channel, as in the worker. The gateway here is a minimal
// in-process server that answers at once, so the figures are the client's cost plus a constant.
// CPU time is the whole process's (gRPC's own threads included).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <thread>

#include "gateway.grpc.pb.h"
#include "service/gateway/zeebe.h"

namespace {

using namespace std::chrono_literals;
using namespace rowlark::service;

class MinimalGateway final : public gateway_protocol::Gateway::Service {
 public:
  grpc::Status CompleteJob(grpc::ServerContext*, const gateway_protocol::CompleteJobRequest*,
                           gateway_protocol::CompleteJobResponse*) override {
    return grpc::Status::OK;
  }
  // Holds the poll open until the client cancels it or the server stops.
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gateway_protocol::ActivateJobsRequest*,
                            grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>*) override {
    while (!ctx->IsCancelled() && !stopping) std::this_thread::sleep_for(10ms);
    return grpc::Status::OK;
  }
  std::atomic<bool> stopping{false};
};

struct Server {
  MinimalGateway service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  Server() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
  }
  ~Server() {
    service.stopping = true;
    server->Shutdown();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

Server& S() {
  static Server s;
  return s;
}

// The variables of a typical answer: the job's variables and the records reply.
const std::string& Variables() {
  static const std::string v = [] {
    std::string s = R"({"#project":"demo","n":1,"s":"text","Activity_1":{"data":[)";
    for (int i = 0; i < 10; ++i) s += (i ? "," : "") + std::string(R"({"id":"1","status":1,"name":"pump"})");
    return s + "]}}";
  }();
  return v;
}

// An activation held open on `stub`'s channel for as long as it lives.
class OpenPoll {
 public:
  explicit OpenPoll(gateway_protocol::Gateway::Stub& stub) {
    thread_ = std::thread([this, &stub] {
      gateway_protocol::ActivateJobsRequest req;
      req.set_type("bench");
      req.set_maxjobstoactivate(32);
      req.set_requesttimeout(600000);
      auto reader = stub.ActivateJobs(&call_, req);
      gateway_protocol::ActivateJobsResponse resp;
      while (reader->Read(&resp)) {
      }
      (void)reader->Finish();
    });
    std::this_thread::sleep_for(50ms);
  }
  ~OpenPoll() {
    call_.TryCancel();
    thread_.join();
  }

 private:
  grpc::ClientContext call_;
  std::thread thread_;
};

std::shared_ptr<grpc::Channel> ClientArgsChannel() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 45000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(S().Address(), grpc::InsecureChannelCredentials(), args);
}

void StubRounds(benchmark::State& state, std::shared_ptr<grpc::Channel> channel) {
  auto stub = gateway_protocol::Gateway::NewStub(channel);
  std::optional<OpenPoll> poll;
  if (state.range(0) != 0) poll.emplace(*stub);
  for (auto _ : state) {
    gateway_protocol::CompleteJobRequest req;
    req.set_jobkey(1);
    req.set_variables(Variables());
    gateway_protocol::CompleteJobResponse resp;
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 20s);
    if (!stub->CompleteJob(&call, req, &resp).ok()) state.SkipWithError("complete failed");
  }
}

void BM_BareStubDefaultChannel(benchmark::State& state) {
  StubRounds(state, grpc::CreateChannel(S().Address(), grpc::InsecureChannelCredentials()));
}
BENCHMARK(BM_BareStubDefaultChannel)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_BareStubClientArgs(benchmark::State& state) { StubRounds(state, ClientArgsChannel()); }
BENCHMARK(BM_BareStubClientArgs)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_ClientCompleteJob(benchmark::State& state) {
  gateway::ClientOptions o;
  o.address = S().Address();
  o.plaintext = true;
  auto client = *gateway::Client::Create(o);
  // The poll goes on a stub of its own channel here only when asked to share: the client's
  // channel is not reachable from outside, so its worker makes the poll.
  std::shared_ptr<gateway::JobWorker> worker;
  if (state.range(0) != 0) {
    gateway::JobWorkerOptions w;
    w.jobType = "bench";
    w.requestTimeout = 600000ms;
    w.callDeadline = 700000ms;
    worker = *client->NewJobWorker(w, [](const Context&, gateway::JobClient&, const gateway::Job&) {});
    std::this_thread::sleep_for(50ms);
  }
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto [call, cancel] = ctx.WithTimeout(20s);
    if (!client->CompleteJob(call, 1, Variables())) state.SkipWithError("complete failed");
  }
  (void)client->Close();
}
BENCHMARK(BM_ClientCompleteJob)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
