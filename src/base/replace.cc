// Replacing a set of files whole: temporary files beside them, flushed,
// renamed into place, the directories flushed (see files.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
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

/// The process id in a temporary file's name after `kTempSuffix` and a dot.
std::optional<pid_t> pidIn(std::string_view rest) {
  if (!rest.starts_with('.') || rest.size() < 2 || rest.size() > 11) return std::nullopt;
  rest.remove_prefix(1);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long long n = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (n <= 0 || n > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(n);
}

/// Whether the temporary file of process `pid` can be written to no more.
bool gone(pid_t pid) {
  // EPERM: the process is there, only not ours to signal.
  return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
}

/// Writes one temporary file completely and flushes it to disk. It is made
/// anew (the leftovers of killed runs are removed first, its own name among
/// them), so no earlier file of that name lends it its mode, owner or links.
Status writeTemp(const std::string& tmp, const Replacement& r, const Target& t) {
  for (const std::string& rest : Leftovers(t.path)) (void)::unlink(rest.c_str());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, t.exists ? 0600 : r.mode));
  if (!fd) return Error::Sys("open", tmp, errno);
  if (t.exists) {
    // The owner first, then the mode: a group may read only once it is the
    // group of the file replaced.
    if ((t.st.st_uid != ::geteuid() || t.st.st_gid != ::getegid()) &&
        ::fchown(fd.get(), t.st.st_uid, t.st.st_gid) != 0) {
      return Error::Sys("chown", tmp, errno);
    }
  }
  // The mode of the file replaced, or exactly the one given: the umask has
  // no say in either.
  if (r.exact || t.exists) {
    const mode_t mode = r.exact ? r.mode : t.st.st_mode & 07777;
    if (::fchmod(fd.get(), mode) != 0) return Error::Sys("chmod", tmp, errno);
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

Status ReplaceWhole(std::span<const Replacement> files, ReplaceProgress* progress) {
  ReplaceProgress unused;
  ReplaceProgress& p = progress != nullptr ? *progress : unused;
  p = {};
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
    temps.push_back(TempName(targets[i].path));
    if (Status e = writeTemp(temps.back(), files[i], targets[i]); !e.ok()) {
      p.unwritten = temps.back();
      return giveUp(0, std::move(e));
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::rename(temps[i].c_str(), targets[i].path.c_str()) != 0) {
      return giveUp(i, Error::Sys("rename " + temps[i], targets[i].path, errno));
    }
    p.placed = i + 1;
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

Status ReplaceWhole(std::span<const Replacement> files, std::size_t* placed) {
  ReplaceProgress p;
  Status e = ReplaceWhole(files, &p);
  if (placed != nullptr) *placed = p.placed;
  return e;
}

Status ReplaceFile(const Replacement& file) {
  ReplaceProgress p;
  Status e = ReplaceWhole(std::span(&file, 1), &p);
  if (e.ok()) return e;
  if (!p.unwritten.empty()) {
    return Error::Wrap(p.unwritten + " ließ sich nicht schreiben: ", e.error());
  }
  return Error::Wrap(file.path + " ließ sich nicht ersetzen: ", e.error());
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  return ReplaceFile({path, data, mode, true});
}

std::string TempName(const std::string& path) {
  return path + std::string(kTempSuffix) + "." + std::to_string(::getpid());
}

std::vector<std::string> Leftovers(const std::string& path) {
  const std::string prefix = dirPrefix(path);
  const std::string eigen = path.substr(prefix.size()) + std::string(kTempSuffix);
  std::vector<std::string> reste;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(prefix.empty() ? "." : prefix.c_str()),
                                                ::closedir);
  if (!dir) return reste;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(eigen)) continue;
    const std::string_view rest = name.substr(eigen.size());
    const std::optional<pid_t> pid = pidIn(rest);
    if (rest.empty() || (pid && gone(*pid))) reste.push_back(prefix + std::string(name));
  }
  std::sort(reste.begin(), reste.end());
  return reste;
}

}  // namespace marlox::files
