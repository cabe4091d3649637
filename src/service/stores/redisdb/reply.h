// Redis replies as plain values, and the decoders that turn one into the typed result of an
// operation. A nil reply decodes to the error "redis: nil" (code kNil) wherever a value was
// expected; an error reply decodes to an error carrying the server's text. Values are immutable
// once built and may be shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"

namespace rowlark::service::stores::redisdb {

// The text of the error reported for an absent key or field.
inline constexpr std::string_view kNilMessage = "redis: nil";

// Error replies that a Redis Cluster (or a server still loading its data) gives while it heals or
// moves slots: the same command may well succeed shortly. "CLUSTERDOWN", "TRYAGAIN", "LOADING",
// "MASTERDOWN" and the redirections "MOVED" and "ASK" (which the cluster client follows; one that
// reaches a caller has outlasted its redirections). Matched on the reply's first word.
bool IsTransientReply(std::string_view error_text);
// The error for an error reply: the server's text, marked transient when IsTransientReply.
[[nodiscard]] Error ReplyError(std::string_view error_text);

// The nil error: message "redis: nil", code errors::Code::kNil.
[[nodiscard]] Error NilError();
// True when `error` is the nil error.
bool IsNil(const Error& error);

struct Reply {
  enum class Kind { kNil, kStatus, kInteger, kString, kArray, kError };

  Kind kind = Kind::kNil;
  int64_t integer = 0;
  std::string text;             // kStatus, kString and kError
  std::vector<Reply> elements;  // kArray

  static Reply Nil() { return Reply{}; }
  static Reply Status(std::string s) { return Reply{Kind::kStatus, 0, std::move(s), {}}; }
  static Reply Integer(int64_t i) { return Reply{Kind::kInteger, i, {}, {}}; }
  static Reply String(std::string s) { return Reply{Kind::kString, 0, std::move(s), {}}; }
  static Reply Err(std::string s) { return Reply{Kind::kError, 0, std::move(s), {}}; }
  static Reply Array(std::vector<Reply> e) { return Reply{Kind::kArray, 0, {}, std::move(e)}; }

  bool IsNil() const { return kind == Kind::kNil; }
  bool IsError() const { return kind == Kind::kError; }

  friend bool operator==(const Reply&, const Reply&) = default;
};

// Decodes bytes of the Redis protocol (RESP2) holding exactly one reply.
[[nodiscard]] Result<Reply> ParseReply(std::string_view resp);

// Typed decoders. Each fails with the server's text on an error reply, with "redis: nil" on a nil
// reply where a value is required, and with a "redis: unexpected reply" error on any other shape.
[[nodiscard]] Result<std::string> AsString(const Reply& r);  // bulk or status text
[[nodiscard]] Result<int64_t> AsInteger(const Reply& r);
// Integer 1/0, or status "OK" (true) / nil (false), as SET ... NX and HMSET answer.
[[nodiscard]] Result<bool> AsBool(const Reply& r);
[[nodiscard]] Result<std::map<std::string, std::string>> AsStringMap(const Reply& r);
// Array of bulk texts; nil elements become nullopt.
[[nodiscard]] Result<std::vector<std::optional<std::string>>> AsOptionalStrings(const Reply& r);
// Ok unless the reply is an error reply.
[[nodiscard]] Status AsStatus(const Reply& r);

}  // namespace rowlark::service::stores::redisdb
