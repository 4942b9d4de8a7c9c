// Ctrl-C and its kin for the commands that must not be killed half-way: the
// Control Plane's and `wanderung`.
//
// A statement that waits on the server (for a lock, say) goes on when its
// client is killed, and commits once it can: the operator aborted and the
// change happens anyway. So a control-plane command catches SIGINT, SIGTERM
// and SIGHUP while it works: the handler only raises a flag, the connection
// sees it within a fraction of a second, cancels its running statement on
// the server (the same bounded cancel as at the deadline) and the command
// ends with "Abgebrochen durch SIG<name>." and status 128 + signal.
// `wanderung` records the signals the same way: its step ends the program
// it runs, undoes what its failure path undoes, and the command ends alike.
// `logs` keeps the default behaviour of the signals.
#pragma once

#include <atomic>
#include <optional>

namespace marlox::cli {

/// Installs the handlers; from now on a signal cancels instead of killing.
void AbbruchFangen();

/// The flag the handlers raise, for the command's `Lauf`.
const std::atomic<bool>* Abbruchflag();

/// When a signal has come: the one-line message on standard error and the
/// status the command then ends with, 128 + signal. Otherwise nothing.
[[nodiscard]] std::optional<int> AbbruchMelden();

}  // namespace marlox::cli
