// The node's swap file: a node without any swap gets "/marlox.swap" (a
// quarter of its memory, 1 to 4 GiB), formatted and enabled, entered in
// /etc/fstab, with vm.swappiness 10 now and at every boot. Without swap the
// kernel ends a process at the first peak of memory use.
//
// The step looks first and refuses, changing nothing, when the node already
// has swap, runs in a container, already holds the file, has a root file
// system other than ext4, ext3 or xfs, or too little free space. What it
// would do is a plan (`Planen`): the preview prints it, the run carries it
// out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/report.h"
#include "plan/plan.h"
#include "shell/shell.h"

namespace marlox::swap {

/// Bytes available to unprivileged users on the file system of `path`; 0 on
/// failure. The node's own free-space query.
std::int64_t FreierPlatz(const std::string& path);

/// The fixed paths of the step and its free-space query, handed in by the
/// caller: the node's own as initial values, a temporary directory's and a
/// made-up free space in tests.
struct Pfade {
  std::string meminfo = "/proc/meminfo";
  std::string swapdatei = "/marlox.swap";
  std::string wurzel = "/";  ///< the file system that holds the swap file: examined and measured
  std::string fstab = "/etc/fstab";
  std::string sysctl = "/etc/sysctl.d/90-marlox-swap.conf";
  std::string swaps = "/proc/swaps";                   ///< the swap areas in use
  std::string swappiness = "/proc/sys/vm/swappiness";  ///< the value in force now
  /// The free bytes on the file system of the path it is handed (`wurzel`).
  std::function<std::int64_t(const std::string& path)> frei = FreierPlatz;
};

inline constexpr std::int64_t kMiB = 1048576;
inline constexpr std::int64_t kMindestgroesse = 1024 * kMiB;
inline constexpr std::int64_t kHoechstgroesse = 4096 * kMiB;
inline constexpr int kSwappiness = 10;
inline constexpr std::string_view kFstabZeile = "/marlox.swap none swap sw 0 0";
inline constexpr std::string_view kFstabKommentar = "# Marlox: Swapdatei (W-003-swapdatei)";

/// What a run would do on this node, looked at once and changing nothing:
/// the swap file created, allocated, formatted and enabled, the fstab
/// entry, the drop-in and the swappiness; or the line why not.
///
/// A run that was interrupted or killed is finished: swap on /marlox.swap
/// without its fstab entry, drop-in or swappiness gets what is missing; a
/// file of the step's own shape (regular, 0600, 0 or whole MiB up to the
/// size the memory gives, root's, one link) without the swap signature is
/// the rest of an allocation and is removed, one with the signature that
/// /etc/fstab does not name is enabled. Until swapon has succeeded a
/// failure or the signal removes the file again, nothing after.
plan::Plan Planen(const Pfade& p);

/// Gives the node its swap file, or says why not: `Planen`, carried out.
/// The text is kept also when the error is set: it tells what was done
/// before the failure.
Report Sicherstellen(const Pfade& p, const Lauf& lauf = {});

/// The value of `key` in the content of /proc/meminfo, in bytes (the kernel's
/// kB assumed); 0 when the line is absent or its number unreadable.
std::int64_t MeminfoWert(std::string_view content, std::string_view key);

/// The fstab content with the swap entry added, or unchanged when a line
/// already names the swap file as its first field.
std::string FstabMitSwap(std::string_view content);

/// The swap size in bytes for `total` memory and `frei` bytes free: a
/// quarter of the memory within 1..4 GiB, whole MiB; 0 when less than four
/// times that is free.
std::int64_t Groesse(std::int64_t total, std::int64_t frei);

/// Content of the sysctl drop-in.
std::string SysctlInhalt();

/// Whether `content` (the first page of a file and more) holds the swap
/// signature that mkswap writes at the end of the first page of `seite` bytes.
bool HatSignatur(std::string_view content, std::size_t seite);

}  // namespace marlox::swap
