/*
 * Builds errors that link to the error they wrap, so that the errno and fatal queries walk from
 * the outermost error inwards to the first match.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace marlox {

Error Error::Wrap(std::string_view before, const Error& cause, std::string_view after) {
  std::string text;
  text.reserve(before.size() + cause.message().size() + after.size());
  text.append(before).append(cause.message()).append(after);
  Error e(std::move(text));
  // Copies the cause, so the wrapper outlives the caller's error; errno and the fatal mark stay on
  // the cause.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(ErrnoText(errnum));
  Error e(std::move(text));
  e.errno_ = errnum;
  return e;
}

Error Error::Fatal(std::string message) {
  Error e(std::move(message));
  e.fatal_ = true;
  return e;
}

bool Error::IsFatal() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->fatal_) return true;
  }
  return false;
}

int Error::SysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // Copied before lowering, since the text may be the library's own constant string.
  std::string out(text);
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace marlox
