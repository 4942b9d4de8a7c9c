// What the files of the swap step share with each other and their tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "plan/plan.h"
#include "swap/swap.h"

namespace marlox::swap::detail {

/// Whether the kernel lists the swap file among the swap areas in use.
bool imGebrauch(const Pfade& p);

/// What lies at the swap file's path when the node has no swap.
enum class Vorfund {
  kNichts,  ///< no file: the step creates it
  kAnlage,  ///< the rest of an allocation that never became swap: removed
  kLauf,    ///< formatted, but not in /etc/fstab: the rest of a killed run, enabled
  kFremd,   ///< anything else (switched off on purpose, the operator's own): left alone
};

/// The swap file as the step found it: what it is to the step, and which
/// file it is (so that only that very file is removed later).
struct Fund {
  Vorfund art = Vorfund::kNichts;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t groesse = 0;  ///< its size in bytes
  std::int64_t belegt = 0;   ///< the bytes of the blocks it takes on the file system
};

/// Looks at the swap file: its shape (regular, 0600, 0 or whole MiB up to
/// the size that `memtotal` gives), its owner and links (root's, one name),
/// its signature and the entry in `fstab` (the content of /etc/fstab, none
/// when it could not be read).
Fund vorfinden(const Pfade& p, std::int64_t memtotal, const std::string* fstab);

/// /etc/fstab as the step rewrites it: its content and its mode.
struct Fstab {
  std::string inhalt;
  mode_t mode = 0644;
};

/// Reads /etc/fstab for the plan; a missing or unreadable one is the error
/// "<path> ließ sich nicht lesen: %w".
Expected<Fstab> fstabLesen(const std::string& pfad);

/// The plan's actions from swapon on: swapon (`mib` for its line), then the
/// fstab entry, the drop-in and the swappiness. From swapon on nothing is
/// undone.
void einhaengen(plan::Plan& plan, const Pfade& p, std::int64_t mib, const Fstab& fstab);

/// The swap is on the swap file: the plan's actions for what is missing of
/// the fstab entry, a temporary fstab left behind, the drop-in and the
/// swappiness, each with its line. None when all of it holds.
void abschliessen(plan::Plan& plan, const Pfade& p);

}  // namespace marlox::swap::detail
