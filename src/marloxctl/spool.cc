#include "marloxctl/spool.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/output.h"
#include "marloxctl/abbruch.h"

namespace marlox::cli {
namespace {

constexpr std::size_t kBuffer = 1 << 16;

/// An unlinked file for the held-back text: in $TMPDIR, else /tmp; none when
/// neither can take one.
Fd spoolFile() {
  const char* env = std::getenv("TMPDIR");
  for (const char* dir : {env, "/tmp"}) {
    if (dir == nullptr || *dir == '\0') continue;
    Fd fd(::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return fd;
    std::string name = std::string(dir) + "/marloxctl-status.XXXXXX";
    Fd alt(::mkostemp(name.data(), O_CLOEXEC));
    if (alt) {
      ::unlink(name.c_str());
      return alt;
    }
  }
  return Fd();
}

Status writeFailed(std::string_view what, int errnum) {
  return Error("Die Ausgabe ließ sich nicht schreiben: " + std::string(what) + ": " +
               ErrnoText(errnum));
}

/// Writes all of `data` to `fd`, waiting as long as it takes; a signal ends
/// the wait with an error.
Status writeBlocking(int fd, std::string_view data) {
  const int e = WriteAll(fd, data, Abbruchflag());
  if (e != 0) return writeFailed("write /dev/stdout", e);
  return Status::Ok();
}

}  // namespace

Spool::Spool() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || S_ISREG(st.st_mode)) return;  // a file never stalls
  // A new open file description of the same pipe or terminal: it may be
  // non-blocking without changing the one shared with the shell and others.
  out_ = Fd(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (out_) {
    mode_ = Mode::kNonBlocking;
  } else if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::kSocket;
  } else {
    mode_ = Mode::kFileOnly;
  }
  buffer_.reserve(kBuffer + 4096);
}

bool Spool::writeNonBlocking() {
  while (!buffer_.empty()) {
    ssize_t n;
    if (mode_ == Mode::kSocket) {
      n = ::send(STDOUT_FILENO, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    } else {
      n = ::write(out_.get(), buffer_.data(), buffer_.size());
    }
    if (n < 0 && errno == EINTR) continue;
    // Anything else (full, or a failure the blocking write-out will meet and
    // report) holds the rest back.
    if (n <= 0) return false;
    buffer_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void Spool::startFile() {
  if (file_) return;
  file_ = spoolFile();
  if (!file_) {
    // No place on disk: plain blocking writes, as a terminal would get them.
    mode_ = Mode::kDirect;
    out::Print(buffer_);
    buffer_.clear();
  }
}

Status Spool::bufferToFile() {
  if (Status s = writeBlocking(file_.get(), buffer_); !s.ok()) return s;
  fileSize_ += static_cast<off_t>(buffer_.size());
  buffer_.clear();
  return Status::Ok();
}

Status Spool::Write(std::string_view text) {
  if (mode_ == Mode::kDirect) {
    out::Print(text);
    return Status::Ok();
  }
  buffer_.append(text);
  if (buffer_.size() < kBuffer) return Status::Ok();
  if (file_) return bufferToFile();
  if (mode_ == Mode::kFileOnly || !writeNonBlocking()) {
    startFile();
    if (file_) return bufferToFile();
  }
  return Status::Ok();
}

Status Spool::Message(std::string text) {
  if (mode_ == Mode::kDirect || (!file_ && mode_ != Mode::kFileOnly && writeNonBlocking())) {
    out::PrintErr(text);
    return Status::Ok();
  }
  startFile();
  if (!file_) {
    out::PrintErr(text);
    return Status::Ok();
  }
  if (Status s = bufferToFile(); !s.ok()) return s;
  messages_.emplace_back(fileSize_, std::move(text));
  return Status::Ok();
}

Status Spool::Flush() {
  if (mode_ == Mode::kDirect) return Status::Ok();
  if (!file_) {
    Status s = writeBlocking(STDOUT_FILENO, buffer_);
    buffer_.clear();
    return s;
  }
  if (Status s = bufferToFile(); !s.ok()) return s;
  std::string piece(kBuffer, '\0');
  off_t pos = 0;
  std::size_t next = 0;
  while (pos < fileSize_ || next < messages_.size()) {
    if (next < messages_.size() && messages_[next].first == pos) {
      if (Status s = writeBlocking(STDERR_FILENO, messages_[next++].second); !s.ok()) return s;
      continue;
    }
    off_t until = fileSize_;
    if (next < messages_.size()) until = messages_[next].first;
    const auto want = static_cast<std::size_t>(std::min<off_t>(until - pos, kBuffer));
    const ssize_t n = ::pread(file_.get(), piece.data(), want, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return writeFailed("read spool", errno);
    const std::string_view got(piece.data(), static_cast<std::size_t>(n));
    if (Status s = writeBlocking(STDOUT_FILENO, got); !s.ok()) return s;
    pos += n;
  }
  return Status::Ok();
}

}  // namespace marlox::cli
