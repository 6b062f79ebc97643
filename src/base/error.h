// Errors are values: every fallible operation returns Result<T> (std::expected)
// whose error carries a message and, when it adds context to another failure,
// that failure as its cause. The message of a wrapped error reads
// "outer: inner", so texts compose the way operators read them.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace veilgate {

// What kind of failure, for callers that must branch on it (a parser that
// needs more bytes, a deadline that passed). Most errors are Generic.
enum class ErrorKind {
  Generic,
  Timeout,
  Canceled,
  NeedMore,   // input ended before the structure did; more bytes may help
  Malformed,  // input can never become valid
  NotFound,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : kind_(kind), message_(std::move(message)) {}

  // "outer: inner", keeping inner as the cause and its kind.
  static Error Wrap(std::string_view outer, Error inner) {
    Error e(fmt::format("{}: {}", outer, inner.message_), inner.kind_);
    e.cause_ = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // The innermost error of the chain (itself when it wraps nothing).
  const Error& Root() const { return cause_ ? cause_->Root() : *this; }

 private:
  ErrorKind kind_ = ErrorKind::Generic;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Wrap(std::string_view outer, Error inner) {
  return std::unexpected<Error>(Error::Wrap(outer, std::move(inner)));
}

inline Status Ok() { return {}; }

}  // namespace veilgate
