// Replacing a set of files whole: temporary files beside them, flushed,
// renamed into place, the directories flushed (see files.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>
#include <vector>

#include "base/fd.h"
#include "base/files.h"

namespace marlox::files {
namespace {

/// The file that stands behind a name: the name itself, or the end of its
/// chain of links; `exists` with its status when it is there.
struct Target {
  std::string path;
  bool exists = false;
  struct stat st {};
};

/// Everything up to and including the last "/", or "" for a bare name. Not
/// cleaned: "a/../b" is what the kernel makes of it when a is a link.
std::string dirPrefix(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

/// Follows `name` through its links with lstat alone: nothing is opened, so
/// a FIFO or a device at the end cannot hold the caller.
Expected<Target> resolve(const std::string& name) {
  std::string p = name;
  for (int hops = 0;; ++hops) {
    Target t;
    t.path = p;
    if (::lstat(p.c_str(), &t.st) != 0) {
      if (errno == ENOENT) return t;
      return Fail(Error::Sys("lstat", p, errno));
    }
    if (!S_ISLNK(t.st.st_mode)) {
      if (!S_ISREG(t.st.st_mode)) return Fail(name + " ist keine reguläre Datei");
      t.exists = true;
      return t;
    }
    if (hops == 40) return Fail(Error::Sys("stat", name, ELOOP));
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return Fail(Error::Sys("readlink", p, errno));
    link.resize(static_cast<std::size_t>(n));
    p = link.starts_with('/') ? link : dirPrefix(p) + link;
  }
}

/// Writes one temporary file completely and flushes it to disk. It is made
/// anew (a leftover of a killed run is removed first), so no earlier file
/// of that name lends it its mode, owner or links.
Status writeTemp(const std::string& tmp, const Replacement& r, const Target& t) {
  (void)::unlink(tmp.c_str());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, t.exists ? 0600 : r.mode));
  if (!fd) return Error::Sys("open", tmp, errno);
  if (t.exists) {
    // The owner first, then the mode: a group may read only once it is the
    // group of the file replaced.
    if ((t.st.st_uid != ::geteuid() || t.st.st_gid != ::getegid()) &&
        ::fchown(fd.get(), t.st.st_uid, t.st.st_gid) != 0) {
      return Error::Sys("chown", tmp, errno);
    }
    if (::fchmod(fd.get(), t.st.st_mode & 07777) != 0) return Error::Sys("chmod", tmp, errno);
  }
  if (const int e = WriteAll(fd.get(), r.data); e != 0) return Error::Sys("write", tmp, e);
  if (::fsync(fd.get()) != 0) return Error::Sys("sync", tmp, errno);
  if (fd.Close() != 0) return Error::Sys("close", tmp, errno);
  return Status::Ok();
}

bool sameFile(const Target& a, const Target& b) {
  if (a.exists && b.exists) return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino;
  return a.path == b.path;
}

}  // namespace

Status ReplaceWhole(std::span<const Replacement> files, std::size_t* placed) {
  if (placed != nullptr) *placed = 0;
  std::vector<Target> targets;
  for (const Replacement& r : files) {
    auto t = resolve(r.path);
    if (!t) return t.error();
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // Two names for one file would write one temporary file twice.
      if (sameFile(targets[i], *t)) {
        return Error(files[i].path + " und " + r.path + " sind dieselbe Datei");
      }
    }
    targets.push_back(std::move(*t));
  }

  std::vector<std::string> temps;
  const auto giveUp = [&temps](std::size_t from, Status e) {
    for (std::size_t i = from; i < temps.size(); ++i) (void)::unlink(temps[i].c_str());
    return e;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    temps.push_back(targets[i].path + std::string(kTempSuffix));
    if (Status e = writeTemp(temps.back(), files[i], targets[i]); !e.ok()) {
      return giveUp(0, std::move(e));
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::rename(temps[i].c_str(), targets[i].path.c_str()) != 0) {
      return giveUp(i, Error::Sys("rename " + temps[i], targets[i].path, errno));
    }
    if (placed != nullptr) *placed = i + 1;
  }
  std::set<std::string> dirs;
  for (const Target& t : targets) {
    const std::string d = dirPrefix(t.path);
    dirs.insert(d.empty() ? "." : d.size() == 1 ? d : d.substr(0, d.size() - 1));
  }
  for (const std::string& d : dirs) {
    if (Status e = SyncDir(d); !e.ok()) return e;
  }
  return Status::Ok();
}

}  // namespace marlox::files
