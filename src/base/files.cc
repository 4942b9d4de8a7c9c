/*
 * Wraps POSIX calls that read and write files, flush directories and create directory trees. A
 * failed call comes back as an Error built from the call's name, the path and the errno, which
 * therefore has to be taken before another call can overwrite it. Descriptors are held in an Fd,
 * so the early returns close them as well.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"

namespace marlox::files {
namespace {

Status writeAll(int fd, const std::string& path, std::string_view data) {
  if (const int err = WriteAll(fd, data); err != 0) return Error::Sys("write", path, err);
  return Status::Ok();
}

}  // namespace

[[nodiscard]] Expected<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::Sys("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// At the top of each round the first `held` bytes of buf are the start of an unfinished line. With
// "ab\ncd" read into an empty buffer, "ab" goes to the callback, from becomes 3, and "cd" moves to
// the front with held at 2.
Status ReadLines(const std::string& path, const std::function<void(std::string_view)>& line) {
  // O_NONBLOCK: a FIFO is opened at once, to be refused by its type.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Error::Sys("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + " ist keine reguläre Datei");
  std::string buf(text::kLineBuffer, '\0');
  std::size_t held = 0;  // bytes of buf not handed on yet
  const auto ohneCr = [](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  for (;;) {
    // The room left is never zero: a full buffer without a line end has already returned, and
    // otherwise the erase freed at least one byte. So n == 0 means the end of the file.
    const ssize_t n = ::read(fd.get(), buf.data() + held, buf.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys("read", path, errno);
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t from = 0;
    for (std::size_t nl;
         (nl = std::string_view(buf).substr(0, held).find('\n', from)) != std::string_view::npos;
         from = nl + 1) {
      // The view points into buf, which the erase and the next read overwrite, so the callback has
      // to copy what it keeps.
      line(ohneCr(std::string_view(buf).substr(from, nl - from)));
    }
    // A line that fills the whole buffer without its end does not fit.
    if (from == 0 && held == buf.size()) return Status::Ok();
    buf.erase(0, from);
    buf.resize(text::kLineBuffer, '\0');
    held -= from;
  }
  // The last line without "\n", which fits in one byte less.
  if (held > 0) line(ohneCr(std::string_view(buf).substr(0, held)));
  return Status::Ok();
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Error::Sys("open", path, errno);
  if (Status e = writeAll(fd.get(), path, data); !e.ok()) return e;
  // Closed by hand, as some file systems report a failed write only at close and the destructor
  // drops that result.
  if (fd.Close() != 0) return Error::Sys("close", path, errno);
  return Status::Ok();
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error::Sys("open", dir, errno);
  if (::fsync(fd.get()) != 0) return Error::Sys("sync", dir, errno);
  return Status::Ok();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error::Sys("mkdir", path, ENOTDIR);
  }
  const std::string parent = paths::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Status e = MkdirAll(parent, mode); !e.ok()) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the lstat below may overwrite it.
    const int err = errno;
    // Someone else may have created it meanwhile; that is as good.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return Error::Sys("mkdir", path, err);
  }
  return Status::Ok();
}

}  // namespace marlox::files
