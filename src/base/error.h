// Error values of marloxctl: a German message and an optional cause.
//
// Operations return `Status` (ok, or an error; read with `ok()`) or
// `Expected<T>` (a value, or an error); nothing throws, and neither may be
// dropped unread. An error that wraps a cause carries the cause's message inside its
// own text (where the format says %w) and keeps the cause, so a caller can
// still ask what went wrong underneath (for example the errno of a system
// call, see `SysErrno`).
#pragma once

#include <expected>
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

  /// An error after which the program must not go on at all (a failing
  /// random source, a broken cryptographic library): the command ends at
  /// once with its message, by abort.
  static Error Fatal(std::string message);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  /// The wrapped cause, or this error itself when it wraps none: always an
  /// error to report, whatever the callee chose to wrap.
  const Error& CauseOrSelf() const { return cause_ ? *cause_ : *this; }

  /// The errno of the first system error in the chain, or 0.
  int SysErrno() const;

  /// Whether this error or one it wraps is fatal (see `Fatal`).
  bool IsFatal() const;

 private:
  std::string message_;
  int errno_ = 0;
  bool fatal_ = false;
  std::shared_ptr<const Error> cause_;
};

/// The outcome of an operation that returns no value: ok, or an error.
/// Read one way everywhere: `if (!s.ok()) ...s.message()...`.
class [[nodiscard]] Status {
 public:
  /// Ok.
  Status() = default;
  /// Failed with `e`; implicit, so an operation can `return Error(...)`.
  Status(Error e) : error_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  /// The error; only for a status that is not ok.
  const Error& error() const { return *error_; }
  const std::string& message() const { return error_->message(); }

 private:
  std::optional<Error> error_;
};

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
