// Small file systems for fault tests: a private mount namespace for the test
// process, and tmpfs mounts in it that can be made read-only or filled up.
// Everything mounted here is seen only by this process and its children and
// disappears with it; nothing reaches the machine's own mounts.
#pragma once

#include <string>

namespace marlox::testing {

/// Moves this process into a mount namespace of its own whose mounts do not
/// propagate back. False when that is not possible (not root, no
/// CAP_SYS_ADMIN); the calling test skips then.
bool EigenerMountNamensraum();

/// A tmpfs at `ziel` (created when missing) with the mount option `groesse`
/// ("64k", "5g"; an empty tmpfs takes no memory), detached at end of scope.
class Tmpfs {
 public:
  Tmpfs(std::string ziel, const std::string& groesse);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  const std::string& path() const { return ziel_; }
  std::string operator/(const std::string& name) const { return ziel_ + "/" + name; }

  /// Remounts it read-only: every later write fails with EROFS, for root too.
  void NurLesen();

  /// Writes a filler file until no page is left: the next write of any other
  /// file fails with ENOSPC (creating an empty file still works).
  void Fuellen();

 private:
  std::string ziel_;
  std::string groesse_;
};

}  // namespace marlox::testing
