// Directory listing and tree removal that never follow a symbolic link below
// the directory they start from.
//
// The log cleanup runs as root in directories that other users may write to
// (a subscription's own log directories). Everything below a starting
// directory is therefore reached through descriptors opened with O_NOFOLLOW:
// a link swapped in while a run is under way is removed as a link at most and
// cannot turn a removal onto another directory.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace marlox::fileutil {

/// The type of a directory entry itself (a symbolic link is a link).
enum class Type { kFile, kDir, kLink, kOther };

struct Entry {
  std::string name;
  Type type;
};

/// An open directory; closed at the end of scope.
class Dir {
 public:
  /// Opens `path`, following symbolic links in it, as a directory.
  [[nodiscard]] static Expected<Dir> Open(const std::string& path);
  /// Opens the entry `name` of this directory; a symbolic link there is not
  /// followed and fails, as does a non-directory.
  [[nodiscard]] Expected<Dir> OpenNoFollow(const std::string& name) const;
  /// Opens the entry `name` following a symbolic link.
  [[nodiscard]] Expected<Dir> OpenFollow(const std::string& name) const;

  Dir(Dir&& other) noexcept = default;
  Dir& operator=(Dir&& other) noexcept = default;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() = default;

  /// The path the directory was opened as (for messages).
  const std::string& path() const { return path_; }
  /// `path()` + "/" + name, for messages.
  std::string PathOf(const std::string& name) const;

  /// The entries but "." and "..", sorted by name in byte order, each with its
  /// own type. The kernel's entry type is used; a status query is made only
  /// for an entry whose type the file system does not report.
  [[nodiscard]] Expected<std::vector<Entry>> List() const;

  /// Status of the entry `name`: following a link (stat) or of the entry
  /// itself (lstat).
  [[nodiscard]] Expected<struct stat> Stat(const std::string& name) const;
  [[nodiscard]] Expected<struct stat> Lstat(const std::string& name) const;

  /// The removals below count a name that is gone already (removed meanwhile
  /// by another hand) as removed: what was to go is gone.

  /// Removes the non-directory entry `name` (a link as a link); a directory
  /// there is an error ("remove <path>: is a directory").
  Status RemoveFile(const std::string& name) const;

  /// Removes the empty directory `name` ("remove <path>: directory not empty").
  Status RemoveEmptyDir(const std::string& name) const;

  /// Removes the directory `name` with all its content; a link or any other
  /// non-directory there is an error and stays.
  Status RemoveTree(const std::string& name) const;

 private:
  Dir(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  [[nodiscard]] Expected<Dir> openAt(const std::string& name, int flags) const;
  Fd fd_;
  std::string path_;
};

/// Prunes old states: in `dir`/staging and then `dir`/rollback, every
/// subdirectory (by its own type) except the `keep` whose names sort last is
/// handed to `beschneiden`, in order, with its directory. Files and links
/// there stay; a directory that cannot be listed is passed over.
void PruneOld(const std::string& dir, int keep,
              const std::function<void(const Dir& d, const std::string& name)>& beschneiden);

}  // namespace marlox::fileutil
