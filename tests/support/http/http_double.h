// An in-process HTTP server standing for the platform's REST services in tests. It listens on
// 127.0.0.1 at a free port, records every request (method, raw path, raw query, headers as sent,
// body) and answers with a scripted reply: a fixed one, or one computed per request.
// Thread-safe: requests are served on the server's own threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace rowlark::support::http {

struct RecordedRequest {
  std::string method;
  std::string path;   // raw, as on the request line, without the query
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  int remote_port = 0;  // the client's port: equal across requests on one kept-alive connection

  // The first value of a header (name compared without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
  // The name exactly as it was written on the wire.
  std::optional<std::string> HeaderNameAsSent(std::string_view name) const;
};

// A reply's body is not sent with status 1xx, 204 or 304 (HTTP forbids one there).
struct Reply {
  Reply() = default;
  Reply(int status, std::string body, std::string content_type = "application/json",
        std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status),
        body(std::move(body)),
        content_type(std::move(content_type)),
        headers(std::move(headers)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpDouble {
 public:
  // Starts serving (every request answered 200 with "{}" until told otherwise); aborts the test
  // program if no port can be bound.
  HttpDouble();
  ~HttpDouble();
  HttpDouble(const HttpDouble&) = delete;
  HttpDouble& operator=(const HttpDouble&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:port"
  std::string Host() const;

  // Every following request gets this reply.
  void SetReply(Reply reply);
  // Every following request gets the handler's reply.
  void SetHandler(std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // The last request; an empty record (no method) when there is none.
  RecordedRequest Last() const;
  void Clear();

 private:
  Reply Serve(RecordedRequest req);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::function<Reply(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace rowlark::support::http
