// Ctrl-C and its kin for the control-plane commands.
//
// A statement that waits on the server (for a lock, say) goes on when its
// client is killed, and commits once it can: the operator aborted and the
// change happens anyway. So a control-plane command catches SIGINT, SIGTERM
// and SIGHUP while it works: the handler only raises a flag, the connection
// sees it within a fraction of a second, cancels its running statement on
// the server (the same bounded cancel as at the deadline) and the command
// ends with "Abgebrochen durch SIG<name>." and status 128 + signal. The
// node commands keep the default behaviour of the signals.
#pragma once

#include <atomic>
#include <string>

namespace marlox::cli {

/// Installs the handlers; from now on a signal cancels instead of killing.
void AbbruchFangen();

/// The flag the handlers raise, for the command's context.
const std::atomic<bool>* Abbruchflag();

/// Whether a signal has come.
bool Abgebrochen();

/// The message of the signal that came ("Abgebrochen durch SIGINT." and a
/// line end), and the status 128 + signal that goes with it.
struct Abbruchmeldung {
  std::string text;
  int status = 0;
};
Abbruchmeldung Meldung();

/// When a signal has come: the one-line message on standard error, then the
/// end of the process with status 128 + signal. Otherwise nothing.
void BeiAbbruchBeenden();

}  // namespace marlox::cli
