#include "tmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/prozess.h"

namespace marlox::testing {

bool EigenerMountNamensraum() {
  // Asked first, from this namespace: in a chroot whose mounts would show
  // outside, nothing is mounted at all.
  if (!MountNamespacesAvailable()) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
  // "/" is no mount point (a chroot): bound over this namespace's /tmp, it
  // becomes one for a process whose root it is (as support/namensraum does).
  const std::filesystem::path wo = std::filesystem::current_path();
  return ::mount("/", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0 && ::chdir("/tmp") == 0 &&
         ::chroot(".") == 0 && ::chdir(wo.c_str()) == 0 &&
         ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

Tmpfs::Tmpfs(std::string ziel, const std::string& groesse)
    : ziel_(std::move(ziel)), groesse_("size=" + groesse) {
  std::filesystem::create_directories(ziel_);
  if (::mount("tmpfs", ziel_.c_str(), "tmpfs", 0, groesse_.c_str()) != 0) {
    throw std::runtime_error("mount tmpfs " + ziel_ + ": " + std::strerror(errno));
  }
}

// Detaching lazily works even while a file on the mount is still open.
Tmpfs::~Tmpfs() { ::umount2(ziel_.c_str(), MNT_DETACH); }

void Tmpfs::NurLesen() {
  if (::mount("tmpfs", ziel_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, groesse_.c_str()) != 0) {
    throw std::runtime_error("remount ro " + ziel_ + ": " + std::strerror(errno));
  }
}

void Tmpfs::Fuellen() {
  const std::string fueller = ziel_ + "/.fueller";
  const int fd = ::open(fueller.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + fueller + ": " + std::strerror(errno));
  static const char seite[4096] = {};
  // Whole pages first, then single bytes into the last partial page.
  for (std::size_t stueck : {sizeof seite, std::size_t{1}}) {
    // With 4 KiB pages, a 64k mount holding a 10000-byte file (3 pages) takes 13 writes; the 14th
    // fails.
    while (::write(fd, seite, stueck) > 0) {
    }
  }
  // Saved first because close may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (e != ENOSPC) throw std::runtime_error("filling " + ziel_ + ": " + std::strerror(e));
}

}  // namespace marlox::testing
