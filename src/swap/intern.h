// What the files of the swap step share with each other and their tests.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/report.h"
#include "shell/shell.h"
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

/// Looks at the swap file: its shape (regular, 0600, 0 or whole MiB up to
/// the size that `memtotal` gives), its signature and /etc/fstab.
Vorfund vorfinden(const Pfade& p, std::int64_t memtotal);

/// Enters the swap file in the fstab `fstab` unless it is there; replaces the
/// file through a temporary file beside it.
Status fstabErgaenzen(const std::string& fstab);

/// Writes the sysctl drop-in whole (temporary file, fsync, rename, fsync of
/// its directory).
Status dropinSchreiben(const std::string& pfad);

/// The swap is on the swap file: finishes the fstab entry, the drop-in and
/// the swappiness now, each only when missing, and a temporary fstab left
/// behind. False when all of it held already (nothing was changed).
bool abschliessen(Report& r, const Pfade& p, const shell::Lauf& lauf);

/// After swapon: the fstab entry, the drop-in and the swappiness, with the
/// step's lines; stops before each piece when the signal has come.
void fertigstellen(Report& r, const Pfade& p, const shell::Lauf& lauf);

}  // namespace marlox::swap::detail
