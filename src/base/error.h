// Error values of marloxctl: a German message and an optional cause.
//
// Operations return `Err` (no value on success) or `Expected<T>`; nothing
// throws. An error that wraps a cause carries the cause's message inside its
// own text (where the format says %w) and keeps the cause, so a caller can
// still ask what went wrong underneath (for example the errno of a system
// call, see `SysErrno`).
#pragma once

#include "base/expected_compat.h"
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace marlox {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  /// `before` + cause's message + `after`, keeping the cause: the %w form.
  static Error Wrap(std::string_view before, const Error& cause, std::string_view after = {});

  /// "<op> <path>: <reason>", the reason as the C library words it, in lower case.
  static Error Sys(std::string_view op, std::string_view path, int errnum);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  /// The errno of the first system error in the chain, or 0.
  int SysErrno() const;

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

/// The outcome of an operation that returns nothing: empty on success.
using Err = std::optional<Error>;

/// A value or an error.
template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

/// The lower-case reason text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace marlox
