/*
 * Runs a loopback HTTP server on its own thread, records what clients send and answers through one
 * replaceable handler. The constructor installs a default handler and catch-all routes, binds a
 * port and returns once the server is running. The routes turn a request into a record and pass it
 * to Serve, which stores it and calls the current handler; the reply is then copied into the
 * response. Server threads and the test share the handler and the records, both guarded by mu_.
 */
#include "http_double.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace rowlark::support::http {

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Equal lengths are required first: the comparison then stays inside name, which need not be
    // null-terminated, and "Accept" does not match "Accept-Encoding".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::HeaderNameAsSent(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return k;
  }
  return std::nullopt;
}

HttpDouble::HttpDouble() : server_(std::make_unique<httplib::Server>()) {
  // Must come before listening starts: Serve calls the handler unchecked, and an empty
  // std::function throws.
  SetReply(Reply{200, "{}", "application/json", {}});
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    std::string_view target = req.target;
    // Splits at the first question mark: "/a?x=1?2" gives path "/a" and query "x=1?2". Without
    // one, q is npos and substr takes the whole target.
    size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& [k, v] : req.headers) {
      // Headers the server adds itself are not part of the request.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.remote_port = req.remote_port;
    Reply reply = Serve(std::move(r));
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.status == 204 || reply.status == 304 || reply.status < 200) {
      // No body on the wire for these, as a real server does; the keep-alive stream stays sound.
      return;
    }
    if (!reply.content_type.empty()) {
      res.set_content(reply.body, reply.content_type);
    } else {
      res.body = reply.body;
    }
  };
  // Headers and body go out in separate writes; without this, Nagle and delayed ACKs add ~40 ms.
  server_->set_tcp_nodelay(true);
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "HttpDouble: cannot bind a port on 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpDouble::~HttpDouble() {
  // Makes listen_after_bind return, so that the join can finish before the members used by the
  // server's threads are destroyed.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpDouble::Host() const { return "127.0.0.1:" + std::to_string(port_); }

void HttpDouble::SetReply(Reply reply) {
  SetHandler([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpDouble::SetHandler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

Reply HttpDouble::Serve(RecordedRequest req) {
  // Copied under the lock but called outside it, so a handler may itself call Requests or
  // SetHandler without deadlock. Calls can overlap, so state that a handler captures needs its own
  // locking.
  std::function<Reply(const RecordedRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  return handler(req);
}

std::vector<RecordedRequest> HttpDouble::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t HttpDouble::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

RecordedRequest HttpDouble::Last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

void HttpDouble::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

}  // namespace rowlark::support::http
