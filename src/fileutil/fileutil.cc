#include "fileutil/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.h"

namespace marlox::fileutil {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The kernel takes a name up to its first NUL byte, so a name holding one
// would reach another file (a root of "/\0x" would be "/"). Such a name
// names nothing here: every operation on it fails as invalid.
bool mitNul(const std::string& s) { return s.find('\0') != std::string::npos; }

Type typeOf(mode_t mode) {
  if (S_ISDIR(mode)) return Type::kDir;
  if (S_ISLNK(mode)) return Type::kLink;
  if (S_ISREG(mode)) return Type::kFile;
  return Type::kOther;
}

}  // namespace

[[nodiscard]] Expected<Dir> Dir::Open(const std::string& path) {
  if (mitNul(path)) return Fail(Error::Sys("open", path, EINVAL));
  Fd fd(::open(path.c_str(), kDirFlags));
  if (!fd) return Fail(Error::Sys("open", path, errno));
  return Dir(std::move(fd), path);
}

[[nodiscard]] Expected<Dir> Dir::openAt(const std::string& name, int flags) const {
  if (mitNul(name)) return Fail(Error::Sys("open", PathOf(name), EINVAL));
  Fd fd(::openat(fd_.get(), name.c_str(), flags));
  if (!fd) return Fail(Error::Sys("open", PathOf(name), errno));
  return Dir(std::move(fd), PathOf(name));
}

[[nodiscard]] Expected<Dir> Dir::OpenNoFollow(const std::string& name) const {
  return openAt(name, kDirFlags | O_NOFOLLOW);
}

[[nodiscard]] Expected<Dir> Dir::OpenFollow(const std::string& name) const {
  return openAt(name, kDirFlags);
}

std::string Dir::PathOf(const std::string& name) const {
  return path_ == "/" ? "/" + name : path_ + "/" + name;
}

namespace {

/// The entries of the open directory `fd` but "." and "..", sorted by name,
/// each with its own type; an errno value on failure.
int listFd(int fd, std::vector<Entry>& out) {
  // getdents64 on our own descriptor: unlike opendir it makes no status query
  // of the directory, so every entry below costs its listing and nothing more.
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  alignas(dirent64) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* de = reinterpret_cast<const dirent64*>(buf + off);
      off += de->d_reclen;
      const std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      Type type;
      switch (de->d_type) {
        case DT_DIR:
          type = Type::kDir;
          break;
        case DT_LNK:
          type = Type::kLink;
          break;
        case DT_REG:
          type = Type::kFile;
          break;
        case DT_UNKNOWN: {
          struct stat st;
          // An entry gone since it was read is left out, as if read a moment later.
          if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = typeOf(st.st_mode);
          break;
        }
        default:
          type = Type::kOther;
      }
      out.push_back({name, type});
    }
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return 0;
}

/// Removes everything inside the directory `top`, which was opened as
/// `path` (for messages), and closes it; the directory itself stays. Goes on
/// past failures and returns the first.
Status removeContent(Fd top, const std::string& path) {
  // Depth first with one level per directory on the way down held here, not
  // in call frames, and only the entry's name kept per level: a tree of any
  // depth ends at the descriptor limit with an error, never with the stack.
  struct Ebene {
    Fd fd;
    std::string name;  ///< its name in the level above
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  std::vector<Ebene> stapel;
  const auto pfad = [&path, &stapel](const std::string& name) {
    std::string p = path;
    for (std::size_t i = 1; i < stapel.size(); ++i) p += (p == "/" ? "" : "/") + stapel[i].name;
    return p + (p == "/" ? "" : "/") + name;
  };
  Status first;
  const auto merke = [&first](Status err) {
    if (!err.ok() && first.ok()) first = std::move(err);
  };

  std::vector<Entry> oberste;
  if (const int err = listFd(top.get(), oberste)) return Error::Sys("readdirent", path, err);
  stapel.push_back({std::move(top), "", std::move(oberste)});
  while (!stapel.empty()) {
    Ebene& oben = stapel.back();
    if (oben.next == oben.entries.size()) {
      const std::string name = std::move(oben.name);
      stapel.pop_back();  // closes the level's directory
      if (stapel.empty()) break;
      if (::unlinkat(stapel.back().fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        merke(Error::Sys("unlinkat", pfad(name), errno));
      }
      continue;
    }
    const int fd = oben.fd.get();
    const Entry e = oben.entries[oben.next++];
    if (e.type != Type::kDir) {
      if (::unlinkat(fd, e.name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // A directory put there since the listing is removed as one.
      if (errno != EISDIR) {
        merke(Error::Sys("unlinkat", pfad(e.name), errno));
        continue;
      }
    }
    Fd kind(::openat(fd, e.name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!kind) {
      if (errno == ENOENT) continue;
      if (errno != ENOTDIR && errno != ELOOP) {
        merke(Error::Sys("open", pfad(e.name), errno));
      } else if (::unlinkat(fd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
        // Not a directory any more, or a link: removed as it is.
        merke(Error::Sys("unlinkat", pfad(e.name), errno));
      }
      continue;
    }
    Ebene neu{std::move(kind), e.name, {}};
    if (const int err = listFd(neu.fd.get(), neu.entries)) {
      merke(Error::Sys("readdirent", pfad(e.name), err));
      neu.entries.clear();  // what could not be listed stays; so does the directory
    }
    stapel.push_back(std::move(neu));
  }
  return first;
}

}  // namespace

[[nodiscard]] Expected<std::vector<Entry>> Dir::List() const {
  std::vector<Entry> out;
  if (const int err = listFd(fd_.get(), out)) return Fail(Error::Sys("readdirent", path_, err));
  return out;
}

[[nodiscard]] Expected<struct stat> Dir::Stat(const std::string& name) const {
  struct stat st;
  if (mitNul(name)) return Fail(Error::Sys("stat", PathOf(name), EINVAL));
  if (::fstatat(fd_.get(), name.c_str(), &st, 0) != 0)
    return Fail(Error::Sys("stat", PathOf(name), errno));
  return st;
}

[[nodiscard]] Expected<struct stat> Dir::Lstat(const std::string& name) const {
  struct stat st;
  if (mitNul(name)) return Fail(Error::Sys("lstat", PathOf(name), EINVAL));
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::Sys("lstat", PathOf(name), errno));
  }
  return st;
}

Status Dir::RemoveFile(const std::string& name) const {
  if (mitNul(name)) return Error::Sys("remove", PathOf(name), EINVAL);
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return Error::Sys("remove", PathOf(name), errno);
  return Status::Ok();
}

Status Dir::RemoveEmptyDir(const std::string& name) const {
  if (mitNul(name)) return Error::Sys("remove", PathOf(name), EINVAL);
  if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0)
    return Error::Sys("remove", PathOf(name), errno);
  return Status::Ok();
}

Status Dir::RemoveTree(const std::string& name) const {
  auto d = OpenNoFollow(name);
  if (!d) return d.error();
  Status first = removeContent(std::move(d->fd_), d->path_);
  if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first.ok()) {
    first = Error::Sys("unlinkat", PathOf(name), errno);
  }
  return first;
}

void PruneOld(const std::string& dir, int keep,
              const std::function<void(const Dir& d, const std::string& name)>& beschneiden) {
  for (const char* name : {"staging", "rollback"}) {
    auto d = Dir::Open(paths::Join({dir, name}));
    if (!d) continue;
    auto entries = d->List();
    if (!entries) continue;
    std::vector<std::string> states;
    for (const Entry& e : *entries) {
      if (e.type == Type::kDir) states.push_back(e.name);
    }
    const std::size_t kept = keep > 0 ? static_cast<std::size_t>(keep) : 0;
    for (std::size_t i = 0; i + kept < states.size(); ++i) beschneiden(*d, states[i]);
  }
}

}  // namespace marlox::fileutil
