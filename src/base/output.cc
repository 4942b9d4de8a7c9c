#include "base/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace marlox::out {
namespace {

constexpr std::size_t kFlushAt = 1 << 16;

std::string& buffer() {
  static std::string buf;
  return buf;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed pipe or a full disk: nothing sensible is left to report to
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Print(std::string_view text) {
  std::string& buf = buffer();
  buf.append(text);
  if (buf.size() >= kFlushAt) Flush();
}

void PrintErr(std::string_view text) {
  Flush();
  writeAll(STDERR_FILENO, text);
}

void Flush() {
  std::string& buf = buffer();
  writeAll(STDOUT_FILENO, buf);
  buf.clear();
}

void Exit(int status) {
  Flush();
  std::_Exit(status);
}

}  // namespace marlox::out
