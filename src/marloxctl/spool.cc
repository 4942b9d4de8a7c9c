#include "marloxctl/spool.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/output.h"
#include "marloxctl/abbruch.h"

namespace marlox::cli {
namespace {

constexpr std::size_t kPuffer = 1 << 16;

/// An unlinked file for the held-back text: in $TMPDIR, else /tmp; -1 when
/// neither can take one.
int spoolDatei() {
  const char* env = std::getenv("TMPDIR");
  for (const char* dir : {env, "/tmp"}) {
    if (dir == nullptr || *dir == '\0') continue;
    const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = std::string(dir) + "/marloxctl-status.XXXXXX";
    const int alt = ::mkostemp(name.data(), O_CLOEXEC);
    if (alt >= 0) {
      ::unlink(name.c_str());
      return alt;
    }
  }
  return -1;
}

/// Writes all of `data` to `fd`, waiting as long as it takes; a signal ends
/// the command (see abbruch.h), another failure ends it with status 1 and
/// the message of a failed standard output.
void blockierendSchreiben(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      BeiAbbruchBeenden();
      if (errno == EINTR) continue;
      out::PrintErr(
          "Die Ausgabe ließ sich nicht schreiben: write /dev/stdout: " + ErrnoText(errno) + "\n");
      out::Exit(1);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Spool::Spool() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || S_ISREG(st.st_mode)) return;  // a file never stalls
  // A new open file description of the same pipe or terminal: it may be
  // non-blocking without changing the one shared with the shell and others.
  fd_ = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0) {
    art_ = Art::kOhneWarten;
  } else if (S_ISSOCK(st.st_mode)) {
    art_ = Art::kSocket;
  } else {
    art_ = Art::kNurSpool;
  }
  puffer_.reserve(kPuffer + 4096);
}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
  if (spool_ >= 0) ::close(spool_);
}

bool Spool::ohneWarten() {
  while (!puffer_.empty()) {
    ssize_t n;
    if (art_ == Art::kSocket) {
      n = ::send(STDOUT_FILENO, puffer_.data(), puffer_.size(), MSG_DONTWAIT);
    } else {
      n = ::write(fd_, puffer_.data(), puffer_.size());
    }
    if (n < 0 && errno == EINTR) continue;
    // Anything else (full, or a failure the blocking write-out will meet and
    // report) holds the rest back.
    if (n <= 0) return false;
    puffer_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void Spool::spoolen() {
  if (spoolt_) return;
  spool_ = spoolDatei();
  if (spool_ < 0) {
    // No place on disk: plain blocking writes, as a terminal would get them.
    art_ = Art::kDirekt;
    out::Print(puffer_);
    puffer_.clear();
    return;
  }
  spoolt_ = true;
}

void Spool::pufferInSpool() {
  blockierendSchreiben(spool_, puffer_);
  spoolGroesse_ += static_cast<off_t>(puffer_.size());
  puffer_.clear();
}

void Spool::Text(std::string_view text) {
  if (art_ == Art::kDirekt) return out::Print(text);
  puffer_.append(text);
  if (puffer_.size() < kPuffer) return;
  if (spoolt_) return pufferInSpool();
  if (art_ == Art::kNurSpool || !ohneWarten()) {
    spoolen();
    if (spoolt_) pufferInSpool();
  }
}

void Spool::Meldung(std::string text) {
  if (art_ == Art::kDirekt) return out::PrintErr(text);
  if (!spoolt_ && art_ != Art::kNurSpool && ohneWarten()) return out::PrintErr(text);
  spoolen();
  if (!spoolt_) return out::PrintErr(text);
  pufferInSpool();
  meldungen_.emplace_back(spoolGroesse_, std::move(text));
}

void Spool::Ausschreiben() {
  if (art_ == Art::kDirekt) return;
  if (!spoolt_) {
    blockierendSchreiben(STDOUT_FILENO, puffer_);
    puffer_.clear();
    return;
  }
  pufferInSpool();
  std::string stueck(kPuffer, '\0');
  off_t pos = 0;
  std::size_t naechste = 0;
  while (pos < spoolGroesse_ || naechste < meldungen_.size()) {
    if (naechste < meldungen_.size() && meldungen_[naechste].first == pos) {
      blockierendSchreiben(STDERR_FILENO, meldungen_[naechste++].second);
      continue;
    }
    off_t bis = spoolGroesse_;
    if (naechste < meldungen_.size()) bis = meldungen_[naechste].first;
    const auto want = static_cast<std::size_t>(std::min<off_t>(bis - pos, kPuffer));
    const ssize_t n = ::pread(spool_, stueck.data(), want, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out::PrintErr("Die Ausgabe ließ sich nicht schreiben: read spool: " + ErrnoText(errno) +
                    "\n");
      out::Exit(1);
    }
    blockierendSchreiben(STDOUT_FILENO,
                         std::string_view(stueck.data(), static_cast<std::size_t>(n)));
    pos += n;
  }
}

}  // namespace marlox::cli
