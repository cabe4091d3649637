// Error values: every operation that can fail returns Result<T> (std::expected<T, Error>) or
// Status. An Error carries the message text the system's messages are built from, a code that
// lets callers tell a few kinds of failure apart without parsing text, and whether the failure is
// transient (the same request may succeed later). Immutable; thread-safe.
// When to return and when to log, what is fatal, who marks a failure transient, how messages are
// worded and what they never contain: POLICY.md beside this file.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace rowlark::service::errors {

enum class Code {
  kUnknown = 0,
  kNil,               // an absent key or field ("redis: nil")
  kInvalidArgument,   // bad input from a caller, a job or a file
  kNotFound,
  kTimeout,           // a deadline passed
  kCanceled,          // the operation's context was canceled
  kUnavailable,       // a peer could not be reached
  kInternal,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Code code = Code::kUnknown)
      : message_(std::move(message)), code_(code) {}

  const std::string& Message() const { return message_; }
  Code code() const { return code_; }

  // A peer that could not be reached or did not answer in time, or one that failed on its side
  // (marked by AsTransient): trying again later may succeed. Failures caused by the input are not.
  bool Transient() const {
    return transient_ || code_ == Code::kUnavailable || code_ == Code::kTimeout;
  }
  [[nodiscard]] Error AsTransient() const {
    Error e = *this;
    e.transient_ = true;
    return e;
  }

  // The system's wrapping rule: a fixed text followed by the cause's message; the code and the
  // transient mark are kept.
  [[nodiscard]] Error Wrap(std::string_view prefix) const {
    std::string m;
    m.reserve(prefix.size() + message_.size());
    m.append(prefix).append(message_);
    Error e = *this;
    e.message_ = std::move(m);
    return e;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  Code code_ = Code::kUnknown;
  bool transient_ = false;
};

// std::expected with the attribute on the type: ignoring a returned Result or Status does not
// compile (-Werror=unused-result), whichever function returns it, overriding methods included.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

// `return Fail("...")` from a function returning Result<T> or Status.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message, Code code = Code::kUnknown) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// The operating system's text for an errno value in the platform's usual spelling ("no such file
// or directory"), which other services' logs and messages also use.
std::string SystemErrorText(int errnum);

}  // namespace rowlark::service::errors

namespace rowlark {
using service::errors::Error;
using service::errors::Fail;
using service::errors::Result;
using service::errors::Status;
}  // namespace rowlark
