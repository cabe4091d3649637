/*
 * Answers liveness, readiness and metrics requests over HTTP from one thread that multiplexes
 * nonblocking sockets with epoll. A connection passes from request line to headers, writing and
 * lingering, and is closed after one answer. Each periodic check runs in a thread of its own and
 * leaves its latest outcome under a mutex, where /readyz reads it. Start binds the socket before
 * it launches any thread. SetStopping turns the probes to 503 while the loop goes on serving, Stop
 * ends the loop and waits a bounded time for the checks, and the destructor joins the threads that
 * are left.
 */
#include "service/ops/server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "service/ops/metrics.h"
#include "service/util/mutex.h"

namespace rowlark::service::ops {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
// After its answer a connection is read and discarded for at most this long, so that unread
// bytes of the client do not turn the close into a reset that loses the answer.
constexpr auto kLinger = 250ms;
constexpr size_t kMaxLingerBytes = 64 * 1024;
// Accepting pauses this long when the process runs out of descriptors.
constexpr auto kAcceptPause = 100ms;
// How long Stop waits for checks that do not end when cancelled.
constexpr auto kCheckStopBound = 500ms;
// Connections taken from the backlog per turn of the loop: a client that reconnects as fast as it
// is closed must not keep the loop from the requests of the others.
constexpr int kAcceptBatch = 64;

// Owns one descriptor and closes it once; -1 means none. Declaring the moves removes copying, so
// two objects cannot close the same number, which the kernel may have given to another connection
// by then.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

struct Answer {
  int status = 200;
  std::string body;
  const char* type = kTextType;
  bool allowHeader = false;
};

// For HEAD the body is left out, but Content-Length still gives the size it would have. The last
// "{}" is either a whole Allow line or nothing, so the \r\n after it ends the header block.
std::string Serialize(const Answer& a, bool head) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n{}\r\n",
      a.status, Reason(a.status), a.type, a.body.size(),
      a.allowHeader ? "Allow: GET, HEAD\r\n" : "");
  if (!head) out += a.body;
  return out;
}

// The client's address without its port; an IPv4 client of an IPv6 socket counts as that IPv4
// address.
std::string PeerKey(const sockaddr_storage& sa) {
  // The key is the raw address, 4 bytes for IPv4 and 16 for IPv6, so the two kinds cannot collide.
  // In a mapped address the last 4 of the 16 bytes are the IPv4 address, hence the offset 12.
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    return std::string(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      return std::string(reinterpret_cast<const char*>(&in6.sin6_addr) + 12, 4);
    }
    return std::string(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
  }
  return {};
}

// The path of a request target: the origin form ("/healthz?x") or the absolute form
// ("http://host:port/healthz"), which an HTTP/1.1 server must accept; nullopt when it is neither.
std::optional<std::string_view> TargetPath(std::string_view target) {
  if (target.starts_with('/')) return target.substr(0, target.find('?'));
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string lower(target.substr(0, scheme));
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower != "http" && lower != "https") return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  const auto slash = rest.find_first_of("/?#");
  if (slash == 0) return std::nullopt;  // no authority
  if (slash == std::string_view::npos || rest[slash] != '/') return std::string_view("/");
  rest.remove_prefix(slash);
  return rest.substr(0, rest.find_first_of("?#"));
}

// One client connection; every byte it may hold is bounded by the server's limits.
struct Conn {
  enum class Phase { kRequestLine, kHeaders, kWriting, kLingering };
  Fd fd;
  std::string peer;  // the client's address, as bytes (an IPv4-mapped IPv6 one as IPv4)
  // Covers receiving the request and sending the answer together. Progress does not renew it, so a
  // client that sends one byte at a time cannot hold its slot for longer. Write can only shorten
  // it; Expire sets a new one for the linger after a 408.
  Clock::time_point deadline;
  Phase phase = Phase::kRequestLine;
  std::string partial;  // the line being received, without its end
  std::string requestLine;
  size_t headerBytes = 0;
  int headers = 0;
  std::string out;
  size_t sent = 0;
  size_t drained = 0;
};

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::vector<Check> checks;
  int port = 0;
  // Turns /healthz and /readyz to 503 while the loop goes on serving; `closing` is what ends the
  // loop. Atomic, because SetStopping writes it from the caller's thread.
  std::atomic<bool> stopping{false};

  // The event loop's own state, touched by the loop thread only.
  Fd listener, epoll, wakeup;
  // Keyed by descriptor. Close can erase an entry from deep within Read, Reply or Write, so a
  // Conn& must not be touched after a call that may have closed it.
  std::unordered_map<int, Conn> conns;
  std::unordered_map<std::string, int> perPeer;  // open connections of each client address
  std::optional<Clock::time_point> acceptPausedUntil;
  std::thread loop;
  std::atomic<bool> closing{false};

  // Periodic checks: one thread each. Guarded by mu.
  struct CheckState {
    std::optional<Status> result;                   // latest outcome; nullopt before the first
    std::optional<Clock::time_point> runningSince;  // set while a run is in progress
    bool finished = false;                          // the thread has left its loop
  };
  Mutex mu;
  CondVar wake;
  bool checksClosed GUARDED_BY(mu) = false;
  std::vector<CheckState> states GUARDED_BY(mu);
  std::vector<std::thread> checkers;
  Context checksCtx = Context::Background();
  std::function<void()> cancelChecks;

  // ---- readiness ----

  void RunCheck(size_t i) {
    // Runs check i until the checks are closed: mark the start, run, store the outcome, then sleep
    // for `every`. The lock is released during the run, so that /readyz and the other checks are
    // not held up by a slow one.
    const Check& check = checks[i];
    MutexLock lock(mu);
    while (!checksClosed) {
      states[i].runningSince = Clock::now();
      lock.unlock();
      auto [ctx, cancel] = checksCtx.WithTimeout(options.checkTimeout);
      Status result = Fail("check did not run");
      // An exception that left the thread function would end the process, so it is turned into a
      // failed outcome and kept like any other until the next run.
      try {
        result = check.run(ctx);
      } catch (const std::exception& e) {
        result = Fail(e.what());
      }
      cancel();
      lock.lock();
      states[i].runningSince.reset();
      states[i].result = std::move(result);
      (void)wake.WaitFor(lock, check.every, [this]() REQUIRES(mu) { return checksClosed; });
    }
    // Stop waits for this flag, so that it joins only threads that have nothing left to run.
    states[i].finished = true;
    wake.NotifyAll();
  }

  void CloseChecks() {
    {
      MutexLock lock(mu);
      // Set under the lock, so that a checker between testing its predicate and going to sleep
      // cannot miss the wake-up.
      checksClosed = true;
    }
    wake.NotifyAll();
    if (cancelChecks) cancelChecks();
  }

  // What is not ready, a line each; empty when ready.
  std::string NotReady() {
    if (stopping) return "stopping\n";
    std::string out;
    const auto now = Clock::now();
    for (size_t i = 0; i < checks.size(); ++i) {
      std::optional<Status> result;
      // With an interval of 0 the check runs here, in the loop thread, on each /readyz request and
      // without a deadline in its context. It has to return quickly, as the other connections wait
      // meanwhile.
      if (checks[i].every.count() == 0) {
        result = checks[i].run(Context::Background());
      } else {
        MutexLock lock(mu);
        const CheckState& s = states[i];
        // A run past its deadline says more than the previous outcome.
        if (s.runningSince && now - *s.runningSince > options.checkTimeout) {
          result = Fail(fmt::format("no answer within {} ms", options.checkTimeout.count()));
        } else {
          result = s.result;
        }
      }
      if (!result) {
        out += fmt::format("{}: not checked yet\n", checks[i].name);
      } else if (!*result) {
        out += fmt::format("{}: {}\n", checks[i].name, result->error().Message());
      }
    }
    return out;
  }

  Answer Route(std::string_view path) {
    if (path == "/healthz") {
      if (stopping) return {503, "stopping\n"};
      return {200, "ok\n"};
    }
    if (path == "/readyz") {
      std::string missing = NotReady();
      if (missing.empty()) return {200, "ready\n"};
      return {503, std::move(missing)};
    }
    if (path == "/metrics") return {200, metrics::Exposition(), kMetricsType};
    return {404, "not found\n"};
  }

  // ---- the event loop ----

  void Watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll.get(), op, fd, &ev);
  }

  // Every removal of a connection goes through here (closing the descriptor also leaves the
  // epoll set).
  std::unordered_map<int, Conn>::iterator Erase(std::unordered_map<int, Conn>::iterator it) {
    // Drops the entry of an address with its last connection, so perPeer holds only addresses with
    // one open and does not grow with each client ever seen.
    if (auto p = perPeer.find(it->second.peer); p != perPeer.end() && --p->second <= 0) perPeer.erase(p);
    return conns.erase(it);
  }
  void Close(int fd) {
    if (auto it = conns.find(fd); it != conns.end()) Erase(it);
  }

  void Accept() {
    // Takes connections until the backlog is empty or the batch is full. The listener is watched
    // level-triggered, so clients left in the backlog are reported again on the next turn.
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: leave the rest in the backlog for a moment rather than spin.
          Watch(listener.get(), 0, EPOLL_CTL_MOD);
          acceptPausedUntil = Clock::now() + kAcceptPause;
        }
        return;
      }
      Fd owned(fd);
      if (static_cast<int>(conns.size()) >= options.maxConnections) continue;  // closed at once
      std::string peer = PeerKey(sa);
      int& mine = perPeer[peer];
      // Start raises maxPerAddress to at least 1, so an entry that operator[] has just made at 0
      // is never refused here and left behind.
      if (mine >= options.maxPerAddress) continue;  // its share is taken: closed at once
      ++mine;
      Conn c;
      c.peer = std::move(peer);
      c.fd = std::move(owned);
      c.deadline = Clock::now() + options.requestTimeout;
      Watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
      conns.emplace(fd, std::move(c));
    }
  }

  void Reply(Conn& c, const Answer& a, bool head = false) {
    c.out = Serialize(a, head);
    c.sent = 0;
    c.partial.clear();
    c.partial.shrink_to_fit();
    c.phase = Conn::Phase::kWriting;
    Watch(c.fd.get(), EPOLLOUT, EPOLL_CTL_MOD);
    // Sends at once, so an answer that fits the socket buffer needs no further turn of the loop.
    // This must stay the last step, because Write may close the connection and destroy `c`.
    Write(c);
  }

  // The request is whole: answer it.
  void Serve(Conn& c) {
    std::string_view line = c.requestLine;
    // Exactly two spaces are accepted. In "GET /healthz HTTP/1.1" they are at 3 and 12, so the
    // method is the first 3 characters, the target the 12 - 3 - 1 = 8 from index 4, and the
    // version starts at 13.
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      return Reply(c, {400, "malformed request line\n"});
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!version.starts_with("HTTP/")) return Reply(c, {400, "malformed request line\n"});
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Reply(c, {505, "HTTP/1.1 only\n"});
    const bool head = method == "HEAD";
    if (method != "GET" && !head) {
      Answer a{405, "GET only\n"};
      a.allowHeader = true;
      return Reply(c, a);
    }
    const auto path = TargetPath(target);
    if (!path) return Reply(c, {400, "malformed request target\n"});
    Answer a;
    // Route can throw, for instance from a check that runs inline. Caught here, this costs one
    // request a 500; uncaught, it would leave the loop thread and end the process.
    try {
      a = Route(*path);
    } catch (const std::exception&) {
      a = {500, "internal error\n"};
    }
    Reply(c, a, head);
  }

  // Takes one complete line (its end removed); false once the connection got its answer.
  bool TakeLine(Conn& c, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (c.phase == Conn::Phase::kRequestLine) {
      if (line.empty()) {
        Reply(c, {400, "malformed request line\n"});
        return false;
      }
      c.requestLine = line;
      c.phase = Conn::Phase::kHeaders;
      return true;
    }
    if (line.empty()) {
      Serve(c);
      return false;
    }
    // Header values are not needed: each line is only counted and measured.
    if (++c.headers > options.maxHeaders) {
      Reply(c, {431, "too many header lines\n"});
      return false;
    }
    return true;
  }

  // Whether the line received so far already breaks a limit; answers it if so.
  bool OverLimit(Conn& c, size_t lineBytes) {
    // Read asks this before it stores the bytes, so `partial` cannot grow past the limit. A line
    // exactly as long as the limit passes.
    if (c.phase == Conn::Phase::kRequestLine) {
      if (lineBytes > options.maxRequestLine) {
        Reply(c, {414, "request line too long\n"});
        return true;
      }
    } else if (c.headerBytes + lineBytes > options.maxHeaderBytes) {
      Reply(c, {431, "header lines too large\n"});
      return true;
    }
    return false;
  }

  void Read(Conn& c) {
    char buf[4096];
    while (c.phase == Conn::Phase::kRequestLine || c.phase == Conn::Phase::kHeaders) {
      ssize_t n = ::recv(c.fd.get(), buf, sizeof(buf), 0);
      if (n == 0) return Close(c.fd.get());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return Close(c.fd.get());
      }
      std::string_view chunk(buf, static_cast<size_t>(n));
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        // The line's length with this chunk, its \n counted. With 100 bytes held, a \n at index 10
        // makes 100 + 11 = 111, and a 50-byte chunk without one makes 150.
        size_t lineBytes =
            c.partial.size() + (nl == std::string_view::npos ? chunk.size() : nl + 1);
        if (OverLimit(c, lineBytes)) return;
        if (nl == std::string_view::npos) {
          c.partial.append(chunk);
          break;
        }
        if (c.phase == Conn::Phase::kHeaders) c.headerBytes += lineBytes;
        bool more;
        if (c.partial.empty()) {
          more = TakeLine(c, chunk.substr(0, nl));
        } else {
          c.partial.append(chunk.substr(0, nl));
          // Moved out first, because an answer given inside TakeLine clears c.partial, and the
          // view passed to it would then refer to freed text.
          std::string line = std::move(c.partial);
          c.partial.clear();
          more = TakeLine(c, line);
        }
        if (!more) return;  // answered; whatever else the client sent is not read
        chunk.remove_prefix(nl + 1);
      }
    }
  }

  void Write(Conn& c) {
    while (c.sent < c.out.size()) {
      // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which ends
      // the process by default.
      ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return Close(c.fd.get());
      }
      c.sent += static_cast<size_t>(n);
    }
    c.out.clear();
    c.out.shrink_to_fit();
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Conn::Phase::kLingering;
    // The linger must not extend the connection's time: with 100 ms left it lasts 100 ms, with 3 s
    // left the full 250 ms.
    c.deadline = std::min(c.deadline, Clock::now() + kLinger);
    Watch(c.fd.get(), EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    Drain(c);
  }

  void Drain(Conn& c) {
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(c.fd.get(), buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of input means that the client has finished sending too, so the close has no unread
      // bytes to answer with a reset.
      if (n <= 0) return Close(c.fd.get());
      c.drained += static_cast<size_t>(n);
      if (c.drained > kMaxLingerBytes) return Close(c.fd.get());
    }
  }

  void OnEvent(int fd, uint32_t events) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    Conn& c = it->second;
    switch (c.phase) {
      case Conn::Phase::kRequestLine:
      case Conn::Phase::kHeaders:
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Read(c);
        break;
      case Conn::Phase::kWriting:
        if (events & (EPOLLHUP | EPOLLERR)) return Close(fd);
        Write(c);
        break;
      case Conn::Phase::kLingering:
        Drain(c);
        break;
    }
  }

  // Ends every connection past its deadline; a client still sending its request is told why.
  void Expire(Clock::time_point now) {
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = it->second;
      if (c.deadline > now) {
        ++it;
        continue;
      }
      // A client that sent nothing is closed without a word, and so is one that does not take its
      // answer or whose linger is over. As kLingering does not count as started, the 408 is sent
      // at most once.
      const bool started = c.phase == Conn::Phase::kHeaders ||
                           (c.phase == Conn::Phase::kRequestLine && !c.partial.empty());
      if (started) {
        // One try, never waited on; then a short linger so the answer is not lost to a reset.
        std::string out = Serialize({408, "request not received in time\n"}, false);
        (void)::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        c.partial.clear();
        c.partial.shrink_to_fit();
        ::shutdown(c.fd.get(), SHUT_WR);
        c.phase = Conn::Phase::kLingering;
        c.deadline = now + kLinger;
        Watch(c.fd.get(), EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
        ++it;
        continue;
      }
      it = Erase(it);
    }
  }

  int WaitMillis(Clock::time_point now) {
    // Finds the earliest deadline, at most 1 s away, and rounds up: with 0.4 ms left, rounding
    // down would give 0 and make the loop spin until the deadline passes.
    auto next = now + 1s;
    for (const auto& [fd, c] : conns) next = std::min(next, c.deadline);
    if (acceptPausedUntil) next = std::min(next, *acceptPausedUntil);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
  }

  void Loop() {
    epoll_event events[64];
    while (!closing) {
      int n = ::epoll_wait(epoll.get(), events, 64, WaitMillis(Clock::now()));
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        // The eventfd serves only to end the wait. It need not be read, because Stop sets
        // `closing` before writing to it and the loop then ends.
        if (fd == wakeup.get()) continue;
        if (fd == listener.get()) {
          Accept();
        } else {
          OnEvent(fd, events[i].events);
        }
      }
      auto now = Clock::now();
      if (acceptPausedUntil && *acceptPausedUntil <= now) {
        acceptPausedUntil.reset();
        Watch(listener.get(), EPOLLIN, EPOLL_CTL_MOD);
      }
      Expire(now);
    }
    conns.clear();
    perPeer.clear();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  Stop();
  // Joins, without a time limit, whatever Stop left running. The checkers use the Impl, so it
  // cannot be freed before they end; a check that never returns blocks here.
  for (auto& t : impl_->checkers) {
    if (t.joinable()) t.join();
  }
}

namespace {

Result<Fd> Listen(const std::string& addr, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Fail(fmt::format("ops endpoint: cannot listen on {}: {}", addr, ::gai_strerror(rc)),
                errors::Code::kUnavailable);
  }
  std::string why = "no address";
  // Tries the resolved addresses in order and keeps the first that binds and listens. If none
  // does, the error of the last failed bind or listen is reported.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) continue;
    // Not SO_REUSEPORT: a second instance on the same port must fail, not take half the probes.
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd.get(), SOMAXCONN) == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    why = std::strerror(errno);
  }
  ::freeaddrinfo(found);
  return Fail(fmt::format("ops endpoint: cannot listen on {}: {}", addr, why),
              errors::Code::kUnavailable);
}

// Asks the kernel for the port, because port 0 in the address lets it choose a free one. Returns
// -1 when it cannot tell.
int BoundPort(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return -1;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, std::vector<Check> checks) {
  // The last colon is the separator, as an IPv6 host contains colons itself. Its brackets are
  // removed below, because getaddrinfo takes the bare address.
  auto colon = options.addr.rfind(':');
  if (colon == std::string::npos) {
    return Fail(fmt::format("ops address {:?} is not host:port", options.addr),
                errors::Code::kInvalidArgument);
  }
  std::string host = options.addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(options.addr.substr(colon + 1), &used);
    // stoi stops at the first character that is no digit, so "80x" would pass as 80. Comparing the
    // 2 characters used with the 3 present rejects it.
    if (used != options.addr.size() - colon - 1 || port < 0 || port > 65535)
      throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Fail(fmt::format("ops address {:?} has no valid port", options.addr),
                errors::Code::kInvalidArgument);
  }

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->options.maxConnections = std::max(1, impl->options.maxConnections);
  impl->options.maxPerAddress = std::clamp(impl->options.maxPerAddress, 1, impl->options.maxConnections);
  impl->checks = std::move(checks);
  {
    MutexLock lock(impl->mu);  // no other thread yet; the analysis wants it stated
    impl->states.resize(impl->checks.size());
  }

  auto listener = Listen(impl->options.addr, host, port);
  if (!listener) return std::unexpected(listener.error());
  impl->listener = std::move(*listener);
  impl->port = BoundPort(impl->listener.get());
  impl->epoll = Fd(::epoll_create1(EPOLL_CLOEXEC));
  impl->wakeup = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (impl->epoll.get() < 0 || impl->wakeup.get() < 0) {
    return Fail(fmt::format("ops endpoint: {}", std::strerror(errno)), errors::Code::kUnavailable);
  }
  impl->Watch(impl->listener.get(), EPOLLIN, EPOLL_CTL_ADD);
  impl->Watch(impl->wakeup.get(), EPOLLIN, EPOLL_CTL_ADD);

  auto [ctx, cancel] = Context::Background().WithCancel();
  impl->checksCtx = ctx;
  impl->cancelChecks = cancel.Release();
  Impl* raw = impl.get();
  // The threads start only after the early returns above, which destroy the Impl while nothing
  // uses it. The raw pointer stays valid when the Impl moves into the Server, whose destructor
  // joins the threads before freeing it.
  impl->loop = std::thread([raw] { raw->Loop(); });
  for (size_t i = 0; i < raw->checks.size(); ++i) {
    if (raw->checks[i].every.count() > 0) {
      raw->checkers.emplace_back([raw, i] { raw->RunCheck(i); });
    } else {
      MutexLock lock(raw->mu);
      // This check has no thread to set the flag; left false, it would make Stop wait the whole
      // kCheckStopBound.
      raw->states[i].finished = true;
    }
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }

// Can be called well before Stop: the probes then get 503 while /metrics is served as before. The
// checks end for good, as nothing opens them again.
void Server::SetStopping() {
  impl_->stopping = true;
  impl_->CloseChecks();
}

void Server::Stop() {
  if (!impl_) return;
  SetStopping();
  if (impl_->loop.joinable()) {
    // Set before the wake-up, so that the loop sees it as soon as epoll_wait returns. Without the
    // write below, the loop could sleep for up to another second.
    impl_->closing = true;
    uint64_t one = 1;
    (void)!::write(impl_->wakeup.get(), &one, sizeof(one));
    impl_->loop.join();
    impl_->listener.Reset();
  }
  // Checks are cancelled; one blocked in a call that ignores that is left to the destructor.
  std::vector<std::thread*> ended;
  {
    MutexLock lock(impl_->mu);
    (void)impl_->wake.WaitFor(lock, kCheckStopBound, [this]() REQUIRES(impl_->mu) {
      return std::all_of(impl_->states.begin(), impl_->states.end(),
                         [](const Impl::CheckState& s) { return s.finished; });
    });
    size_t thread = 0;
    for (size_t i = 0; i < impl_->checks.size(); ++i) {
      if (impl_->checks[i].every.count() == 0) continue;
      // Checks without an interval have no thread, so the threads are counted separately. With
      // intervals 0, 5, 0 and 10, checkers[0] belongs to check 1 and checkers[1] to check 3.
      std::thread& t = impl_->checkers[thread++];
      if (impl_->states[i].finished && t.joinable()) ended.push_back(&t);
    }
  }
  for (std::thread* t : ended) t->join();
}

}  // namespace rowlark::service::ops
