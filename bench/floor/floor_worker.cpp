// The I/O floor of the worksheet query task: a worker that does only what no implementation of
// the task can avoid, so that scripts/bench-floor can set rowlark's cost per job beside it. It
// polls the gateway with the worker's limits (32 jobs in hand, a new long poll below 30 %, four
// handler threads), reads the project's token once and the worksheet definition of every job from
// Redis (from MongoDB into Redis when it is missing), sends the records request the task would
// build (taken ready-made from a plan, per element id) with the same headers, reads the reply and
// completes the job with the variables and the reply, or fails it with the plan's message.
//
//   floor-worker --gateway HOST:PORT --redis HOST:PORT --mongo URI --rest http://HOST:PORT
//                --plan PLAN.json [--type searchExTableRecord]
//
// PLAN.json: {"<elementId>": {"project": P, "table": ID, "path": "/table/data/...?query=..."}
//             or {"<elementId>": {"fail": MESSAGE}}.
// Runs until SIGTERM or SIGINT. Nothing here is part of the service.
#include <absl/synchronization/mutex.h>
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <hiredis/hiredis.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gateway.grpc.pb.h"

namespace {

// Takes jobs from the gateway and answers each with the help of a ready-made plan. main reads the
// options and the plan, then Run starts the Handle threads and polls on its own thread. Activate
// fills queue_; a handler takes one job at a time through RunJob, which ends in CompleteJob or
// Fail. mu_ guards queue_, inHand_ and jobDone_, and is not held during network calls. A signal
// sets stopping, after which polling ends and handlers leave once their current job is done.
struct Step {
  std::string project, table, path, fail;
};

struct Options {
  std::string gateway, redisHost, mongo, rest, plan, type = "searchExTableRecord";
  int redisPort = 6379;
};

constexpr int kMaxJobsActive = 32;
constexpr int kConcurrency = 4;
constexpr int kThreshold = 10;  // lround(32 * 0.3)
// The long poll is shorter than the 20 s call deadline, so an idle poll can be ended by the
// gateway before the client gives up on it.
constexpr int64_t kJobTimeoutMs = 300000, kLongPollMs = 10000;
constexpr auto kCallDeadline = std::chrono::seconds(20);
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Atomic because the signal handler writes it while the poller and the handlers read it, the
// poller's loop test and Activate's error check among them.
std::atomic<bool> stopping{false};
void OnSignal(int) { stopping = true; }

struct Job {
  int64_t key = 0;
  int32_t retries = 0;
  std::string elementId, variables;
};

class Floor {
 public:
  Floor(Options o, std::map<std::string, Step> plan) : o_(std::move(o)), plan_(std::move(plan)) {
    channel_ = grpc::CreateChannel(o_.gateway, grpc::InsecureChannelCredentials());
    stub_ = gateway_protocol::Gateway::NewStub(channel_);
    bson_error_t err;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(o_.mongo.c_str(), &err);
    if (uri == nullptr) throw std::runtime_error(err.message);
    // The pool keeps its own copy of the URI, so ours can be destroyed straight away.
    mongo_ = mongoc_client_pool_new(uri);
    mongoc_uri_destroy(uri);
  }
  ~Floor() { mongoc_client_pool_destroy(mongo_); }

  void Run() {
    std::vector<std::thread> handlers;
    for (int i = 0; i < kConcurrency; ++i) handlers.emplace_back([this] { Handle(); });
    Poll();
    // The signal handler notifies nobody, so handlers waiting on an empty queue are woken here to
    // see stopping.
    work_.notify_all();
    for (auto& t : handlers) t.join();
  }

 private:
  void Poll() {
    std::unique_lock lock(mu_);
    while (!stopping) {
      int room = kMaxJobsActive - inHand_;
      // With 10 jobs in hand this asks for 32 - 10 = 22 more; with 11 it asks for none. Jobs in
      // hand are those queued and those being run.
      if (inHand_ <= kThreshold && room > 0) {
        // Activate takes mu_ itself for every response, and the handlers need it while the long
        // poll is open.
        lock.unlock();
        Activate(room);
        lock.lock();
      }
      // Ends early when a handler reports that the count is at or below the threshold. The 100 ms
      // limit also bounds how long a signal can go unnoticed in this wait.
      wake_.wait_for(lock, kPollInterval, [this] { return jobDone_ || stopping.load(); });
      jobDone_ = false;
    }
  }

  void Activate(int room) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    gateway_protocol::ActivateJobsRequest req;
    req.set_type(o_.type);
    req.set_worker("default");
    req.set_timeout(kJobTimeoutMs);
    req.set_maxjobstoactivate(room);
    req.set_requesttimeout(kLongPollMs);
    auto reader = stub_->ActivateJobs(&call, req);
    gateway_protocol::ActivateJobsResponse resp;
    while (reader->Read(&resp)) {
      // Locked per response, not for the whole stream, so handlers can start on the first jobs
      // while Read waits for more.
      std::lock_guard lock(mu_);
      for (const auto& bytes : resp.jobs()) {
        gateway_protocol::ActivatedJob j;
        // Each job arrives as serialised bytes. One that does not parse is left out of inHand_
        // too, since no handler would ever count it down.
        if (!j.ParseFromString(bytes)) continue;
        queue_.push_back({j.key(), j.retries(), j.elementid(), j.variables()});
        ++inHand_;
      }
      work_.notify_all();
    }
    if (auto status = reader->Finish(); !status.ok() && !stopping) {
      std::fprintf(stderr, "floor-worker: activation: %s\n", status.error_message().c_str());
      // A pause, so that a gateway that refuses calls at once is not asked again in a tight loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // What one handler thread keeps: its Redis connection, its HTTP handle, the token it read.
  struct Conn {
    // One connection per handler: a hiredis context must not be used by several threads at once.
    // Null when connecting failed.
    redisContext* redis = nullptr;
    CURL* curl = nullptr;
    // Empty until a token has been read; then kept for the life of the thread.
    std::string authorization;
    ~Conn() {
      if (redis) redisFree(redis);
      if (curl) curl_easy_cleanup(curl);
    }
  };

  void Handle() {
    Conn conn;
    conn.redis = redisConnect(o_.redisHost.c_str(), o_.redisPort);
    if (conn.redis == nullptr || conn.redis->err) {
      std::fprintf(stderr, "floor-worker: Redis at %s:%d: %s\n", o_.redisHost.c_str(), o_.redisPort,
                   conn.redis ? conn.redis->errstr : "cannot allocate");
      if (conn.redis) redisFree(conn.redis);
      // Cleared so that ~Conn does not free it a second time. The thread goes on without Redis,
      // and Definition then returns false for its jobs.
      conn.redis = nullptr;
    }
    conn.curl = curl_easy_init();
    std::unique_lock lock(mu_);
    while (true) {
      work_.wait(lock, [this] { return stopping || !queue_.empty(); });
      // Tested before the queue is touched, so jobs still queued at shutdown are not started.
      if (stopping) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      RunJob(conn, job);
      lock.lock();
      // Counted down only after RunJob, so a job being run still takes up room in the poller's
      // sum.
      --inHand_;
      // The poller only acts at or below the threshold.
      if (inHand_ <= kThreshold) {
        jobDone_ = true;
        wake_.notify_one();
      }
    }
  }

  static size_t OnBody(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    // Any other count would make curl abort the transfer with a write error.
    return size * n;
  }

  // Returns whether the definition could be read, not its text, as only the cost of reading
  // matters. A miss in Redis is filled from MongoDB, so the next job for the same table finds it
  // there.
  bool Definition(Conn& c, const Step& s) {
    if (c.redis == nullptr) return false;
    auto* r = static_cast<redisReply*>(redisCommand(c.redis, "HGET %s/table %s", s.project.c_str(), s.table.c_str()));
    if (r == nullptr) return false;
    bool found = r->type == REDIS_REPLY_STRING;
    freeReplyObject(r);
    if (found) return true;
    // A mongoc client serves one thread at a time, so it is borrowed from the pool and pushed back
    // below, after the cursor and collection that depend on it are destroyed.
    mongoc_client_t* client = mongoc_client_pool_pop(mongo_);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, s.project.c_str(), "table");
    bson_t* filter = BCON_NEW("_id", BCON_UTF8(s.table.c_str()));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    // Stored when the collection has no such document, so a missing table is also looked up in
    // MongoDB just once.
    std::string text = "{}";
    if (mongoc_cursor_next(cursor, &doc)) {
      char* json = bson_as_relaxed_extended_json(doc, nullptr);
      // Copied now: the JSON buffer is released with bson_free, and doc belongs to the cursor.
      text = json;
      bson_free(json);
    }
    mongoc_cursor_destroy(cursor);
    bson_destroy(filter);
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(mongo_, client);
    std::string key = s.project + "/table";
    // The four commands are queued and sent together, in one round trip. MULTI and EXEC make the
    // two writes take effect as one step.
    redisAppendCommand(c.redis, "MULTI");
    redisAppendCommand(c.redis, "HSETNX %s/lock %s 0", key.c_str(), s.table.c_str());
    // %b takes a pointer and a length, so spaces or zero bytes in the text do not split or cut the
    // value.
    redisAppendCommand(c.redis, "HMSET %s %s %b", key.c_str(), s.table.c_str(), text.data(), text.size());
    redisAppendCommand(c.redis, "EXEC");
    // One reply for each command queued above. All four must be read, or the next HGET on this
    // connection would receive a leftover one.
    for (int i = 0; i < 4; ++i) {
      void* reply = nullptr;
      if (redisGetReply(c.redis, &reply) != REDIS_OK) return false;
      freeReplyObject(reply);
    }
    return true;
  }

  void RunJob(Conn& c, const Job& job) {
    auto step = plan_.find(job.elementId);
    if (step == plan_.end() || !step->second.fail.empty()) {
      if (step == plan_.end()) std::fprintf(stderr, "floor-worker: no plan for %s\n", job.elementId.c_str());
      Fail(job, step == plan_.end() ? "no plan" : step->second.fail);
      return;
    }
    const Step& s = step->second;
    // Read by the thread's first job and reused by its later ones, whatever their project. While
    // no token is found, it stays empty and the next job tries again.
    if (c.authorization.empty() && c.redis != nullptr) {
      auto* r = static_cast<redisReply*>(redisCommand(c.redis, "HGET authToken %s", s.project.c_str()));
      if (r != nullptr && r->type == REDIS_REPLY_STRING) {
        auto tok = nlohmann::json::parse(std::string(r->str, r->len));
        c.authorization = tok["tokenType"].get<std::string>() + " " + tok["accessToken"].get<std::string>();
      }
      if (r != nullptr) freeReplyObject(r);
    }
    if (!Definition(c, s)) {
      std::fprintf(stderr, "floor-worker: the definition of %s cannot be read\n", s.table.c_str());
      Fail(job, "definition");
      return;
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: " + c.authorization).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Request-Type: service");
    headers = curl_slist_append(headers, ("X-Request-Project: " + s.project).c_str());
    std::string body;
    std::string url = o_.rest + s.path;
    // The handle is reused so that curl can keep the connection to the server open. The URL,
    // header list and body are locals of this call, so their options are set anew for each job.
    curl_easy_setopt(c.curl, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which is needed with several threads.
    curl_easy_setopt(c.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c.curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c.curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c.curl, CURLOPT_TIMEOUT_MS, 30000L);
    CURLcode rc = curl_easy_perform(c.curl);
    // Freed only after the transfer, because curl does not copy the list.
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(c.curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      std::fprintf(stderr, "floor-worker: %s: %s, status %ld\n", url.c_str(), curl_easy_strerror(rc), status);
      Fail(job, "records request");
      return;
    }
    // The variables with the reply as the element's result: {..., "<elementId>": {"data": reply}}.
    std::string vars = job.variables;
    // The result is spliced into the text without parsing it, which keeps JSON work out of the
    // floor. For element A and reply [], {"n":1} is cut to {"n":1 and becomes
    // {"n":1,"A":{"data":[]}}.
    size_t close = vars.rfind('}');
    if (close == std::string::npos) close = 0, vars = "{";
    vars.resize(close);
    // Empty variables {} are cut to a lone brace of size 1, which must not be followed by a comma:
    // the result is {"A":{"data":[]}}.
    if (vars.size() > 1) vars += ',';
    vars += '"' + job.elementId + "\":{\"data\":" + body + "}}";
    gateway_protocol::CompleteJobRequest req;
    req.set_jobkey(job.key);
    req.set_variables(std::move(vars));
    gateway_protocol::CompleteJobResponse resp;
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    if (auto st = stub_->CompleteJob(&call, req, &resp); !st.ok()) {
      std::fprintf(stderr, "floor-worker: complete: %s\n", st.error_message().c_str());
    }
  }

  void Fail(const Job& job, const std::string& message) {
    gateway_protocol::FailJobRequest req;
    req.set_jobkey(job.key);
    // The gateway is told how many tries remain: a job that came with 3 goes back with 2.
    req.set_retries(job.retries - 1);
    req.set_errormessage(message);
    gateway_protocol::FailJobResponse resp;
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    if (auto st = stub_->FailJob(&call, req, &resp); !st.ok()) {
      std::fprintf(stderr, "floor-worker: fail: %s\n", st.error_message().c_str());
    }
  }

  const Options o_;
  const std::map<std::string, Step> plan_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<gateway_protocol::Gateway::Stub> stub_;
  mongoc_client_pool_t* mongo_ = nullptr;

  std::mutex mu_;
  // wake_ is for the poller, work_ for the handlers; both are used with mu_.
  std::condition_variable wake_, work_;
  std::deque<Job> queue_;
  int inHand_ = 0;
  bool jobDone_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // As rowlark does: no lock-order bookkeeping in gRPC's locks.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  Options o;
  // Options come in pairs of name and value; a last argument without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--gateway") o.gateway = v;
    else if (a == "--redis") {
      // Split at the last colon: localhost:6379 gives the host localhost and the port 6379.
      auto colon = v.rfind(':');
      o.redisHost = v.substr(0, colon);
      o.redisPort = std::stoi(v.substr(colon + 1));
    } else if (a == "--mongo") o.mongo = v;
    else if (a == "--rest") o.rest = v;
    else if (a == "--plan") o.plan = v;
    else if (a == "--type") o.type = v;
    else {
      std::fprintf(stderr, "floor-worker: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::ifstream in(o.plan);
  if (!in) {
    std::fprintf(stderr, "floor-worker: cannot read the plan %s\n", o.plan.c_str());
    return 2;
  }
  std::map<std::string, Step> plan;
  const nlohmann::json doc = nlohmann::json::parse(in);
  for (const auto& [element, step] : doc.items()) {
    // Missing members become empty texts. RunJob takes an empty fail to mean that the request is
    // to be sent.
    plan[element] = Step{step.value("project", ""), step.value("table", ""), step.value("path", ""),
                         step.value("fail", "")};
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  // Both libraries are set up before Floor creates its pool and its threads, as global
  // initialisation belongs ahead of any use.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  mongoc_init();
  {
    // The inner scope destroys Floor, and with it the MongoDB pool, before mongoc_cleanup runs.
    // Run has joined the handlers by then, so no thread still holds a client or a curl handle.
    Floor floor(std::move(o), std::move(plan));
    floor.Run();
  }
  mongoc_cleanup();
  curl_global_cleanup();
  return 0;
}
