#include "marloxctl/sperre.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/output.h"
#include "base/paths.h"

namespace marlox::cli {
namespace {

using namespace std::chrono_literals;

/// The process id at the start of the lock file, or 0.
int gelesenerHalter(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  const std::string_view s(buf, static_cast<std::size_t>(n));
  int pid = 0;
  const auto [ende, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || pid <= 0 || ende == s.data() + s.size() || *ende != '\n') return 0;
  return pid;
}

bool laeuft(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

/// The holder's id. It writes it just after it took the lock, over the id of
/// the run before it: until then the file holds nothing or the id of a
/// process that is gone, and a short wait gives the right one.
int halter(int fd) {
  int pid = gelesenerHalter(fd);
  for (int i = 0; i < 100 && (pid == 0 || !laeuft(pid)); ++i) {
    std::this_thread::sleep_for(10ms);
    pid = gelesenerHalter(fd);
  }
  return pid;
}

/// Writes this process's id over the file's start, then cuts off what an
/// earlier, longer id left after it: a reader meets the one id or the other.
Status eintragen(int fd, const std::string& datei) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Error::Sys("write", datei, errno == 0 ? EIO : errno);
  }
  if (::ftruncate(fd, static_cast<off_t>(pid.size())) != 0) {
    return Error::Sys("truncate", datei, errno);
  }
  return Status::Ok();
}

}  // namespace

Sperrversuch Sperren(const std::string& datei) {
  Sperrversuch v;
  if (Status e = files::MkdirAll(paths::Dir(datei), 0755); !e.ok()) {
    v.fehler = std::move(e);
    return v;
  }
  // A file removed or replaced between the open and the lock (by hand, or by
  // systemd clearing a runtime directory) is not the one the next run
  // opens: the lock counts only on the file the name still shows.
  for (int versuch = 0; versuch < 20; ++versuch) {
    Fd fd(::open(datei.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
      v.fehler = Error::Sys("open", datei, errno);
      return v;
    }
    struct stat offen;
    if (::fstat(fd.get(), &offen) != 0 || !S_ISREG(offen.st_mode)) {
      v.fehler = Error(datei + " ist keine reguläre Datei");
      return v;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        v.fehler = Error::Sys("flock", datei, errno);
        return v;
      }
      v.halter = halter(fd.get());
      return v;
    }
    struct stat benannt;
    if (::stat(datei.c_str(), &benannt) != 0 || benannt.st_dev != offen.st_dev ||
        benannt.st_ino != offen.st_ino) {
      continue;
    }
    if (Status e = eintragen(fd.get(), datei); !e.ok()) {
      v.fehler = std::move(e);
      return v;
    }
    v.sperre.emplace(std::move(fd));
    return v;
  }
  v.fehler = Error(datei + " wird laufend ersetzt");
  return v;
}

bool AlleinAufDemNode(std::optional<Knotensperre>& sperre) {
  Sperrversuch v = Sperren(kSperrdatei);
  if (v.sperre) {
    sperre = std::move(v.sperre);
    return true;
  }
  if (!v.fehler.ok()) {
    out::PrintErr("Die Sperre dieses Nodes ließ sich nicht nehmen: " + v.fehler.message() +
                  ". Es wurde nichts verändert.\n");
  } else {
    // The id is missing only when the holder stopped between its lock and
    // writing it.
    const std::string pid = v.halter > 0 ? std::to_string(v.halter) : "unbekannt";
    out::PrintErr("Auf diesem Node arbeitet gerade ein anderer Lauf von marloxctl (PID " + pid +
                  "). Es wurde nichts verändert.\n");
  }
  return false;
}

}  // namespace marlox::cli
