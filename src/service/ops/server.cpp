#include "service/ops/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "service/ops/metrics.h"

namespace rowlark::service::ops {
namespace {

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// httplib's default also sets SO_REUSEPORT, which would let a second instance bind the same port
// without an error and take half of the probes.
void ReuseAddrOnly(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::vector<Check> checks;
  httplib::Server http;
  std::thread listener;
  std::thread checker;
  int port = 0;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable wake;
  bool closed = false;
  // Latest outcome of each periodic check, by index; nullopt until it first ran.
  std::vector<std::optional<Status>> results;

  void RunChecks() {
    std::vector<Context::Clock::time_point> due(checks.size(), Context::Clock::now());
    std::unique_lock lock(mu);
    while (!closed) {
      auto next = Context::Clock::time_point::max();
      for (size_t i = 0; i < checks.size(); ++i) {
        if (checks[i].every.count() == 0) continue;
        if (due[i] <= Context::Clock::now()) {
          lock.unlock();
          auto [ctx, cancel] = Context::Background().WithTimeout(options.checkTimeout);
          Status result = Fail("check did not run");
          try {
            result = checks[i].run(ctx);
          } catch (const std::exception& e) {
            result = Fail(e.what());
          }
          cancel();
          lock.lock();
          results[i] = std::move(result);
          due[i] = Context::Clock::now() + checks[i].every;
          if (closed) return;
        }
        next = std::min(next, due[i]);
      }
      if (next == Context::Clock::time_point::max()) {
        wake.wait(lock, [this] { return closed; });
      } else {
        wake.wait_until(lock, next, [this] { return closed; });
      }
    }
  }

  // What is not ready, a line each; empty when ready.
  std::string NotReady() {
    if (stopping) return "stopping\n";
    std::string out;
    for (size_t i = 0; i < checks.size(); ++i) {
      std::optional<Status> result;
      if (checks[i].every.count() == 0) {
        result = checks[i].run(Context::Background());
      } else {
        std::lock_guard lock(mu);
        result = results[i];
      }
      if (!result) {
        out += fmt::format("{}: not checked yet\n", checks[i].name);
      } else if (!*result) {
        out += fmt::format("{}: {}\n", checks[i].name, result->error().Message());
      }
    }
    return out;
  }

  void Routes() {
    http.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
      if (stopping) {
        res.status = 503;
        res.set_content("stopping\n", kTextType);
      } else {
        res.set_content("ok\n", kTextType);
      }
    });
    http.Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
      std::string missing = NotReady();
      if (missing.empty()) {
        res.set_content("ready\n", kTextType);
      } else {
        res.status = 503;
        res.set_content(missing, kTextType);
      }
    });
    http.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(metrics::Exposition(), kMetricsType);
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, std::vector<Check> checks) {
  auto colon = options.addr.rfind(':');
  if (colon == std::string::npos) {
    return Fail(fmt::format("ops address {:?} is not host:port", options.addr), errors::Code::kInvalidArgument);
  }
  std::string host = options.addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(options.addr.substr(colon + 1), &used);
    if (used != options.addr.size() - colon - 1 || port < 0 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail(fmt::format("ops address {:?} has no valid port", options.addr), errors::Code::kInvalidArgument);
  }

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->checks = std::move(checks);
  impl->results.resize(impl->checks.size());
  auto& http = impl->http;
  int threads = std::max(1, impl->options.threads);
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_socket_options(ReuseAddrOnly);
  http.set_read_timeout(1, 0);
  http.set_write_timeout(1, 0);
  http.set_keep_alive_timeout(1);
  http.set_keep_alive_max_count(100);
  http.set_payload_max_length(64 * 1024);
  impl->Routes();

  if (port == 0) {
    port = http.bind_to_any_port(host);
    if (port < 0) return Fail(fmt::format("ops endpoint: cannot listen on {}", impl->options.addr), errors::Code::kUnavailable);
  } else if (!http.bind_to_port(host, port)) {
    return Fail(fmt::format("ops endpoint: cannot listen on {}", impl->options.addr), errors::Code::kUnavailable);
  }
  impl->port = port;
  Impl* raw = impl.get();
  impl->listener = std::thread([raw] { raw->http.listen_after_bind(); });
  // A stop before the listener runs would be lost (httplib ignores it), leaving the join hanging.
  for (int i = 0; i < 2000 && !http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl->checker = std::thread([raw] { raw->RunChecks(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }

void Server::SetStopping() { impl_->stopping = true; }

void Server::Stop() {
  if (!impl_) return;
  impl_->stopping = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->wake.notify_all();
  impl_->http.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  if (impl_->checker.joinable()) impl_->checker.join();
}

}  // namespace rowlark::service::ops
