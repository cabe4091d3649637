/*
 * Turns Redis replies into plain values, and those values into typed results. ParseReply runs raw
 * bytes through hiredis' reader and passes the resulting tree to FromHiredis, which copies it into
 * a Reply; the As... decoders then look at the kind and either take the value out or fail. Each
 * decoder tests for an error reply first, so the server's own text wins over a complaint about the
 * shape. Nil fails the decoders that need a value, but AsBool reads it as false and AsStatus lets
 * it pass.
 */
#include "service/stores/redisdb/reply.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <memory>

#include "service/context/owned.h"
#include "service/stores/redisdb/wire.h"

namespace rowlark::service::stores::redisdb {

using errors::Code;

bool IsTransientReply(std::string_view error_text) {
  // Without a space, find gives npos and the whole text is the word. Comparing whole words keeps
  // "ASKING x" from matching "ASK".
  const std::string_view word = error_text.substr(0, error_text.find(' '));
  for (std::string_view transient : {"CLUSTERDOWN", "TRYAGAIN", "LOADING", "MASTERDOWN", "MOVED", "ASK"}) {
    if (word == transient) return true;
  }
  return false;
}

Error ReplyError(std::string_view error_text) {
  Error e{std::string(error_text)};
  return IsTransientReply(error_text) ? e.AsTransient() : e;
}

Error NilError() { return Error(std::string(kNilMessage), Code::kNil); }

// Both code and text must match, so a kNil error with another message does not count as an absent
// key.
bool IsNil(const Error& error) {
  return error.code() == Code::kNil && error.Message() == kNilMessage;
}

// Copies the tree recursively and frees nothing: the caller still owns `r` and may free it once
// this returns.
Reply FromHiredis(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
      // Built from pointer and length, not as a C string, so values containing NUL bytes survive
      // whole.
      return Reply::String(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS:
      return Reply::Status(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR:
      return Reply::Err(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER:
      return Reply::Integer(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) elements.push_back(FromHiredis(r->element[i]));
      return Reply::Array(std::move(elements));
    }
    // A nil reply lands here, as does a type without a case above.
    default:
      return Reply::Nil();
  }
}

Result<Reply> ParseReply(std::string_view resp) {
  Owned<redisReader, redisReaderFree> reader(redisReaderCreate());
  if (!reader) return Fail("redis: out of memory", Code::kInternal);
  if (redisReaderFeed(reader.get(), resp.data(), resp.size()) != REDIS_OK) {
    return Fail(fmt::format("redis: {}", reader->errstr), Code::kInvalidArgument);
  }
  void* raw = nullptr;
  if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
    return Fail(fmt::format("redis: protocol error: {}", reader->errstr), Code::kInvalidArgument);
  }
  // The reader reports success with a null reply when the bytes end too early, so REDIS_OK alone
  // does not prove that a reply was read.
  if (raw == nullptr) return Fail("redis: incomplete reply", Code::kInvalidArgument);
  Owned<redisReply, freeReplyObject> reply(static_cast<redisReply*>(raw));
  void* extra = nullptr;
  // Reading again exposes a second reply: for ":1\r\n:2\r\n" the first call yields 1 and this one
  // sets `extra`, so the input is refused.
  if (redisReaderGetReply(reader.get(), &extra) != REDIS_OK || extra != nullptr ||
      reader->pos < reader->len) {
    // No owner wraps `extra`, so it is released by hand before failing.
    if (extra) freeReplyObject(extra);
    return Fail("redis: trailing bytes after the reply", Code::kInvalidArgument);
  }
  return FromHiredis(reply.get());
}

namespace {

std::string_view KindName(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::kNil:
      return "nil";
    case Reply::Kind::kStatus:
      return "status";
    case Reply::Kind::kInteger:
      return "integer";
    case Reply::Kind::kString:
      return "bulk string";
    case Reply::Kind::kArray:
      return "array";
    case Reply::Kind::kError:
      return "error";
  }
  return "unknown";
}

// Names only the kinds, so the reply's content stays out of the message.
std::unexpected<Error> Unexpected(const Reply& r, std::string_view wanted) {
  return Fail(
      fmt::format("redis: unexpected reply: {} where {} was expected", KindName(r.kind), wanted),
      Code::kInternal);
}

// Error and nil replies mean the same to every decoder that needs a value.
std::optional<Error> Failure(const Reply& r) {
  // Going through ReplyError keeps the transient mark, so a caller can still tell "LOADING ..."
  // from a lasting failure.
  if (r.IsError()) return ReplyError(r.text);
  if (r.IsNil()) return NilError();
  return std::nullopt;
}

}  // namespace

Result<std::string> AsString(const Reply& r) {
  if (auto e = Failure(r)) return Fail(*e);
  if (r.kind == Reply::Kind::kString || r.kind == Reply::Kind::kStatus) return r.text;
  return Unexpected(r, "text");
}

Result<int64_t> AsInteger(const Reply& r) {
  if (auto e = Failure(r)) return Fail(*e);
  // No conversion from text: a bulk string "12" is refused.
  if (r.kind == Reply::Kind::kInteger) return r.integer;
  return Unexpected(r, "an integer");
}

Result<bool> AsBool(const Reply& r) {
  // Failure() is not used here because it would turn nil into an error, and nil is a valid answer.
  if (r.IsError()) return Fail(ReplyError(r.text));
  if (r.IsNil()) return false;  // SET ... NX that did not set
  if (r.kind == Reply::Kind::kInteger) return r.integer != 0;
  // Another status, such as "QUEUED", gives false and not an error.
  if (r.kind == Reply::Kind::kStatus) return r.text == "OK";
  return Unexpected(r, "a truth value");
}

Result<std::map<std::string, std::string>> AsStringMap(const Reply& r) {
  if (auto e = Failure(r)) return Fail(*e);
  if (r.kind != Reply::Kind::kArray) return Unexpected(r, "an array");
  // Keys and values alternate, so ["a","1","b","2"] becomes {a:1, b:2}. The even count is what
  // keeps elements[i + 1] in range below; an empty array gives an empty map.
  if (r.elements.size() % 2 != 0) {
    return Fail("redis: unexpected reply: odd number of elements for a map", Code::kInternal);
  }
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < r.elements.size(); i += 2) {
    auto k = AsString(r.elements[i]);
    if (!k) return Fail(k.error());
    auto v = AsString(r.elements[i + 1]);
    if (!v) return Fail(v.error());
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

Result<std::vector<std::optional<std::string>>> AsOptionalStrings(const Reply& r) {
  if (auto e = Failure(r)) return Fail(*e);
  if (r.kind != Reply::Kind::kArray) return Unexpected(r, "an array");
  std::vector<std::optional<std::string>> out;
  out.reserve(r.elements.size());
  for (const Reply& e : r.elements) {
    // Must come before AsString, which would report nil as an error and fail the whole list. Each
    // result keeps the position of its element, so callers can match them to the fields they asked
    // for.
    if (e.IsNil()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    auto s = AsString(e);
    if (!s) return Fail(s.error());
    out.emplace_back(std::move(*s));
  }
  return out;
}

Status AsStatus(const Reply& r) {
  if (r.IsError()) return Fail(ReplyError(r.text));
  return {};
}

}  // namespace rowlark::service::stores::redisdb
