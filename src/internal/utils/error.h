// Error values of the whole project.
//
// An Error carries the complete message text (for wrapped errors the text already holds the
// cause's text, "context: cause") and optionally the cause itself, so callers can inspect
// the root system error. Expected failures travel as Result<T> / Status; exceptions are for
// faults only.
#pragma once

#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lumo {

// What a caller may act on besides the errno of a system error (sysErrno): that a context
// ended. Compare codes, never message texts.
enum class ErrorCode { kNone, kCanceled, kDeadlineExceeded };

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sysErrno = 0) : message_(std::move(message)), errno_(sysErrno) {}
  Error(std::string message, ErrorCode code) : message_(std::move(message)), code_(code) {}
  // message is the complete text, normally formed with the cause's text in it.
  Error(std::string message, const Error& cause)
      : message_(std::move(message)), errno_(cause.errno_), cause_(std::make_shared<Error>(cause)) {}

  const std::string& message() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // errno of the system error at the root of the chain, 0 when there is none.
  int sysErrno() const { return errno_; }
  // This error's own code. Unlike sysErrno it is not taken over by a wrapping error: "read
  // round: context canceled" is a failure of its own, not the end of a context.
  ErrorCode code() const { return code_; }

  bool operator==(const Error& other) const { return message_ == other.message_; }
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message_; }

 private:
  std::string message_;
  int errno_ = 0;
  ErrorCode code_ = ErrorCode::kNone;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status Ok() { return {}; }

// Errorf builds an error from an fmt format ("{}" placeholders).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapf builds "formatted text" that keeps cause attached; the format places the cause's text
// itself, e.g. Wrapf(err, "read config file {} failed: {}", path, err).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), cause);
}

// Text of an errno value in lower-case form: "no such file or directory".
std::string ErrnoText(int err);

// A system error in the form "op path: no such file or directory".
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace lumo

template <>
struct fmt::formatter<lumo::Error> : fmt::formatter<std::string_view> {
  auto format(const lumo::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
