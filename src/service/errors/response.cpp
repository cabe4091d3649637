/*
 * Builds the error values that carry an HTTP status or a call stack and turns them into the plain
 * Error used elsewhere. The catalogue entries differ only in status and text; their conversion to
 * Error picks a code from the status. Stack-carrying errors store raw return addresses when made,
 * and those become text only when Stack is called.
 */
#include "service/errors/response.h"

#include <execinfo.h>

#include <cstdlib>

namespace rowlark::service::errors {
namespace {

constexpr int kMaxFrames = 32;

std::vector<void*> CaptureStack() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // Drop this function and its caller inside this file.
  int skip = n > 2 ? 2 : n;
  // With 32 frames captured, 30 are kept; with two or fewer the result is empty and Stack returns
  // an empty text.
  return std::vector<void*>(frames + skip, frames + n);
}

ResponseError Standard(int code, const char* message) {
  return ResponseError{code, message, code, std::nullopt, ""};
}

}  // namespace

errors::Error ResponseError::ToError() const {
  errors::Code c = errors::Code::kUnknown;
  // An underlying error's own code wins over the status. Without one, 401, 405 and 429 match no
  // branch and stay kUnknown.
  if (ERR) {
    c = ERR->code();
  } else if (StatusCode == 400) {
    c = errors::Code::kInvalidArgument;
  } else if (StatusCode == 404) {
    c = errors::Code::kNotFound;
  } else if (StatusCode >= 500) {
    c = errors::Code::kInternal;
  }
  return errors::Error(Text(), c);
}

std::string StackError::Stack() const {
  std::string out;
  if (frames_.empty()) return out;
  char** symbols = backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
  if (symbols == nullptr) return out;
  for (size_t i = 0; i < frames_.size(); ++i) {
    out.append(symbols[i]).push_back('\n');
  }
  // backtrace_symbols allocates one block for the array and its strings, so only the array is
  // freed.
  std::free(symbols);
  return out;
}

StackError New(std::string message) {
  return StackError(errors::Error(std::move(message)), CaptureStack());
}

StackError WithStack(errors::Error err) { return StackError(std::move(err), CaptureStack()); }

Status WithStack(Status status) { return status; }

const ResponseError ErrBadRequest = Standard(400, "请求发生错误");
const ResponseError ErrInvalidParent = Standard(400, "无效的父级节点");
const ResponseError ErrNotAllowDeleteWithChild = Standard(400, "含有子级，不能删除");
const ResponseError ErrNotAllowDelete = Standard(400, "资源不允许删除");
const ResponseError ErrInvalidUserName = Standard(400, "无效的用户名");
const ResponseError ErrInvalidPassword = Standard(400, "无效的密码");
const ResponseError ErrInvalidUser = Standard(400, "无效的用户");
const ResponseError ErrUserDisable = Standard(400, "用户被禁用，请联系管理员");
const ResponseError ErrNoPerm = Standard(401, "无访问权限");
const ResponseError ErrInvalidToken = Standard(401, "令牌失效");
const ResponseError ErrNotToken = Standard(401, "未找到令牌");
const ResponseError ErrNotFound = Standard(404, "资源不存在");
const ResponseError ErrMethodNotAllow = Standard(405, "方法不被允许");
const ResponseError ErrTooManyRequests = Standard(429, "请求过于频繁");
const ResponseError ErrInternalServer = Standard(500, "服务器发生错误");

}  // namespace rowlark::service::errors
