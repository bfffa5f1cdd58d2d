// Error values and the Result type that every fallible operation returns.
//
// An Error carries its full message text and, optionally, the error it wraps.
// The message of a wrapping error already contains the text of its cause (the
// way a formatted "...：%w" message does); the cause is kept so callers can
// walk the chain. Errors are immutable after construction and cheap to copy,
// so one may be shared between threads freely.
//
// Nothing in this code base throws on purpose: operations return Result<T>
// (std::expected<T, Error>) or Status (Result<void>), and callers propagate
// failures with the statement-form TRY / TRY_ASSIGN macros below.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace platform {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }

  // The wrapped error, or nullptr when this error wraps none.
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain (this error when it wraps none).
  const Error& Root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// The success value of a Status.
inline Status Ok() { return {}; }

// A new error whose message is formatted with {fmt}.
template <class... Args>
std::unexpected<Error> Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// A new error that wraps `cause`. The format text decides where the cause's
// message appears; pass the cause itself as an argument (it formats as its
// message), e.g. Wrapf(err, "打开数据库失败：{}", err).
template <class... Args>
std::unexpected<Error> Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...), cause));
}

}  // namespace platform

// An Error formats as its message, like Go's %v of an error.
template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  auto format(const platform::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#define PLATFORM_CONCAT_INNER(a, b) a##b
#define PLATFORM_CONCAT(a, b) PLATFORM_CONCAT_INNER(a, b)

// TRY(expr): evaluates a Result/Status expression and returns its error from
// the enclosing function (whose return type is any Result) when it failed.
#define TRY(expr)                                                \
  do {                                                           \
    auto&& try_result_ = (expr);                                 \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
  } while (0)

// TRY_ASSIGN(decl, expr): evaluates a Result expression; on failure returns
// its error, otherwise move-assigns the value to `decl`, which may be a new
// declaration (`TRY_ASSIGN(auto rows, Query(...));`) or an existing lvalue.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(PLATFORM_CONCAT(try_tmp_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                       \
  auto tmp = (expr);                                           \
  if (!tmp) return std::unexpected(std::move(tmp).error());    \
  decl = std::move(*tmp)
