// Listing and removing below a starting directory through descriptors
// only: every entry is opened relative to its parent with O_NOFOLLOW, a tree
// is removed holding one descriptor whatever its depth, and a link is
// removed as a link, never followed.
#include "fileutil/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.h"
#include "base/text.h"
#include "fileutil/intern.h"

namespace marlox::fileutil {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The kernel takes a name up to its first NUL byte, so a name holding one
// would reach another file (a root of "/\0x" would be "/"). Such a name
// names nothing here: every operation on it fails as invalid.
bool mitNul(const std::string& s) { return s.find('\0') != std::string::npos; }

/// A system error about `path`, the path shown as the report lines show
/// paths: quoted where it holds a character that would break a line.
Error sysFehler(std::string_view op, const std::string& path, int errnum) {
  return Error::Sys(op, text::QuoteIfNeeded(path), errnum);
}

Type typeOf(mode_t mode) {
  if (S_ISDIR(mode)) return Type::kDir;
  if (S_ISLNK(mode)) return Type::kLink;
  if (S_ISREG(mode)) return Type::kFile;
  return Type::kOther;
}

}  // namespace

[[nodiscard]] Expected<Dir> Dir::Open(const std::string& path) {
  if (mitNul(path)) return Fail(sysFehler("open", path, EINVAL));
  Fd fd(::open(path.c_str(), kDirFlags));
  if (!fd) return Fail(sysFehler("open", path, errno));
  return Dir(std::move(fd), path);
}

[[nodiscard]] Expected<Dir> Dir::openAt(const std::string& name, int flags) const {
  if (mitNul(name)) return Fail(sysFehler("open", PathOf(name), EINVAL));
  Fd fd(::openat(fd_.get(), name.c_str(), flags));
  if (!fd) return Fail(sysFehler("open", PathOf(name), errno));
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

}  // namespace

namespace detail {

Status removeContent(Fd top, const std::string& path,
                     const std::function<void(std::size_t tiefe)>& abgestiegen) {
  // Depth first, holding one descriptor whatever the depth: the parent is
  // closed on the way down and opened again by ".." on the way up, and only
  // when it is the very directory left (same device and inode), so a level
  // moved elsewhere during the run ends the removal there instead of taking
  // it outside its tree. Each level keeps its name, its identity and its
  // listing; a tree of any depth ends neither at the descriptor limit nor
  // with the stack.
  struct Ebene {
    std::string name;  ///< its name in the level above
    dev_t dev;
    ino_t ino;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  std::vector<Ebene> stapel;
  const auto ort = [&path, &stapel] {
    std::string p = path;
    for (std::size_t i = 1; i < stapel.size(); ++i) p += (p == "/" ? "" : "/") + stapel[i].name;
    return p;
  };
  const auto pfad = [&ort](const std::string& name) {
    const std::string p = ort();
    return p + (p == "/" ? "" : "/") + name;
  };
  Status first;
  const auto merke = [&first](Status err) {
    if (!err.ok() && first.ok()) first = std::move(err);
  };

  Fd cur = std::move(top);  // the directory of stapel.back()
  struct stat st;
  if (::fstat(cur.get(), &st) != 0) return sysFehler("stat", path, errno);
  std::vector<Entry> oberste;
  if (const int err = listFd(cur.get(), oberste)) return sysFehler("readdirent", path, err);
  stapel.push_back({"", st.st_dev, st.st_ino, std::move(oberste)});
  while (true) {
    Ebene& oben = stapel.back();
    if (oben.next == oben.entries.size()) {
      if (stapel.size() == 1) break;
      const Ebene& eltern = stapel[stapel.size() - 2];
      Fd hoch(::openat(cur.get(), "..", kDirFlags | O_NOFOLLOW));
      if (!hoch) return first.ok() ? sysFehler("open", pfad(".."), errno) : first;
      if (::fstat(hoch.get(), &st) != 0 || st.st_dev != eltern.dev || st.st_ino != eltern.ino) {
        merke(Error("remove " + text::QuoteIfNeeded(ort()) +
                    ": the directory was moved during the removal"));
        return first;
      }
      const std::string name = std::move(oben.name);
      stapel.pop_back();
      cur = std::move(hoch);
      if (::unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        merke(sysFehler("unlinkat", pfad(name), errno));
      }
      continue;
    }
    const int fd = cur.get();
    const Entry e = oben.entries[oben.next++];
    if (e.type != Type::kDir) {
      if (::unlinkat(fd, e.name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // A directory put there since the listing is removed as one.
      if (errno != EISDIR) {
        merke(sysFehler("unlinkat", pfad(e.name), errno));
        continue;
      }
    }
    Fd kind(::openat(fd, e.name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!kind) {
      if (errno == ENOENT) continue;
      if (errno != ENOTDIR && errno != ELOOP) {
        merke(sysFehler("open", pfad(e.name), errno));
      } else if (::unlinkat(fd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
        // Not a directory any more, or a link: removed as it is.
        merke(sysFehler("unlinkat", pfad(e.name), errno));
      }
      continue;
    }
    std::vector<Entry> entries;
    if (::fstat(kind.get(), &st) != 0) {
      merke(sysFehler("stat", pfad(e.name), errno));
      continue;
    }
    if (const int err = listFd(kind.get(), entries)) {
      // What could not be listed stays; so does the directory.
      merke(sysFehler("readdirent", pfad(e.name), err));
      continue;
    }
    stapel.push_back({e.name, st.st_dev, st.st_ino, std::move(entries)});
    cur = std::move(kind);  // closes the parent
    if (abgestiegen) abgestiegen(stapel.size() - 1);
  }
  return first;
}

}  // namespace detail

[[nodiscard]] Expected<std::vector<Entry>> Dir::List() const {
  std::vector<Entry> out;
  if (const int err = listFd(fd_.get(), out)) return Fail(sysFehler("readdirent", path_, err));
  return out;
}

[[nodiscard]] Expected<struct stat> Dir::Stat(const std::string& name) const {
  struct stat st;
  if (mitNul(name)) return Fail(sysFehler("stat", PathOf(name), EINVAL));
  if (::fstatat(fd_.get(), name.c_str(), &st, 0) != 0)
    return Fail(sysFehler("stat", PathOf(name), errno));
  return st;
}

[[nodiscard]] Expected<struct stat> Dir::Lstat(const std::string& name) const {
  struct stat st;
  if (mitNul(name)) return Fail(sysFehler("lstat", PathOf(name), EINVAL));
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(sysFehler("lstat", PathOf(name), errno));
  }
  return st;
}

Status Dir::RemoveFile(const std::string& name) const {
  if (mitNul(name)) return sysFehler("remove", PathOf(name), EINVAL);
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return sysFehler("remove", PathOf(name), errno);
  }
  return Status::Ok();
}

Status Dir::RemoveEmptyDir(const std::string& name) const {
  if (mitNul(name)) return sysFehler("remove", PathOf(name), EINVAL);
  if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return sysFehler("remove", PathOf(name), errno);
  }
  return Status::Ok();
}

Status Dir::RemoveTree(const std::string& name) const {
  auto d = OpenNoFollow(name);
  if (!d && d.error().SysErrno() == ENOENT) return Status::Ok();
  if (!d) return d.error();
  Status first = detail::removeContent(std::move(d->fd_), d->path_);
  if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first.ok()) {
    first = sysFehler("unlinkat", PathOf(name), errno);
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
