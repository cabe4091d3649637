// Errors shared by the service library's packages: the response error (an error with the HTTP
// status a front end answers with) and its catalogue, and errors that carry the call stack of
// their creation. Values are immutable; the catalogue is built once at start. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/errors/error.h"

namespace rowlark::service::errors {

struct ResponseError {
  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  std::optional<errors::Error> ERR;  // the underlying error, when there is one
  std::string Key;

  // The message of ERR when present, else Message.
  const std::string& Text() const { return ERR ? ERR->Message() : Message; }
  // As a plain Error: its text, and a code derived from the HTTP status.
  errors::Error ToError() const;
  operator errors::Error() const { return ToError(); }  // NOLINT(google-explicit-constructor)
};

// Message = the formatted text, Code = StatusCode = 400.
template <typename... A>
[[nodiscard]] ResponseError New400Response(fmt::format_string<A...> format, A&&... args) {
  return ResponseError{400, fmt::format(format, std::forward<A>(args)...), 400, std::nullopt, ""};
}

// An error carrying the call stack of the place that created or annotated it.
class StackError {
 public:
  StackError(errors::Error err, std::vector<void*> frames)
      : err_(std::move(err)), frames_(std::move(frames)) {}

  const errors::Error& error() const { return err_; }
  const std::string& Message() const { return err_.Message(); }
  // One frame per line, innermost first.
  std::string Stack() const;
  operator errors::Error() const { return err_; }  // NOLINT(google-explicit-constructor)

 private:
  errors::Error err_;
  std::vector<void*> frames_;
};

// An error with the given message and the call stack of this call.
[[nodiscard]] StackError New(std::string message);
// The same error (message and code unchanged) annotated with the call stack of this call.
[[nodiscard]] StackError WithStack(errors::Error err);
// An absent error stays absent.
[[nodiscard]] Status WithStack(Status status);

// The catalogue of standard errors (Code = StatusCode).
extern const ResponseError ErrBadRequest;               // 400 "请求发生错误"
extern const ResponseError ErrInvalidParent;            // 400 "无效的父级节点"
extern const ResponseError ErrNotAllowDeleteWithChild;  // 400 "含有子级，不能删除"
extern const ResponseError ErrNotAllowDelete;           // 400 "资源不允许删除"
extern const ResponseError ErrInvalidUserName;          // 400 "无效的用户名"
extern const ResponseError ErrInvalidPassword;          // 400 "无效的密码"
extern const ResponseError ErrInvalidUser;              // 400 "无效的用户"
extern const ResponseError ErrUserDisable;      // 400 "用户被禁用，请联系管理员"
extern const ResponseError ErrNoPerm;           // 401 "无访问权限"
extern const ResponseError ErrInvalidToken;     // 401 "令牌失效"
extern const ResponseError ErrNotToken;         // 401 "未找到令牌"
extern const ResponseError ErrNotFound;         // 404 "资源不存在"
extern const ResponseError ErrMethodNotAllow;   // 405 "方法不被允许"
extern const ResponseError ErrTooManyRequests;  // 429 "请求过于频繁"
extern const ResponseError ErrInternalServer;   // 500 "服务器发生错误"

}  // namespace rowlark::service::errors
