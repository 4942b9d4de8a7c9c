#include "base/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace marlox::out {
namespace {

constexpr std::size_t kFlushAt = 1 << 16;

std::string& buffer() {
  static std::string buf;
  return buf;
}

/// The errno of the first write to standard output that failed, or 0.
int& stdoutFehler() {
  static int e = 0;
  return e;
}

}  // namespace

void FillClosedStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as those below are open by now.
    // Without /dev/null (a bare chroot) the root directory holds the place:
    // opened for reading, it takes no write either. Inherited on purpose.
    int neu = ::open("/dev/null", O_RDONLY);
    if (neu < 0) neu = ::open("/", O_RDONLY | O_DIRECTORY);
    if (neu >= 0 && neu != fd) {
      (void)::dup2(neu, fd);
      (void)::close(neu);
    }
  }
}

void Print(std::string_view text) {
  std::string& buf = buffer();
  buf.append(text);
  if (buf.size() >= kFlushAt) Flush();
}

void PrintErr(std::string_view text) {
  Flush();
  (void)WriteAll(STDERR_FILENO, text);
}

void Flush() {
  std::string& buf = buffer();
  const int e = WriteAll(STDOUT_FILENO, buf);
  if (e != 0 && stdoutFehler() == 0) stdoutFehler() = e;
  buf.clear();
}

void Exit(int status) {
  Flush();
  // A result nobody could read (a full disk, a closed file) is no success:
  // an emergency token, say, is stored but was never seen.
  if (stdoutFehler() != 0 && status == 0) {
    (void)WriteAll(STDERR_FILENO, "Die Ausgabe ließ sich nicht schreiben: write /dev/stdout: " +
                                      ErrnoText(stdoutFehler()) + "\n");
    status = 1;
  }
  std::_Exit(status);
}

}  // namespace marlox::out
