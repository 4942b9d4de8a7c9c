// The only way the node-maintenance code runs outside programs: every run
// has a time-out, captures both streams separately, and ends in one `Result`.
// A program that is missing, fails, runs into its time-out or is killed from
// outside comes back as a Result whose exit code is not 0; nothing is
// reported as a separate error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/progress.h"
#include "base/report.h"

namespace marlox::shell {

/// The outcome of one run of an outside program.
struct Result {
  std::string Cmd;     ///< program name, " ", the arguments joined by " "
  int ExitCode = 0;    ///< 0, the program's failure status, or -1 without one
  std::string Stdout;  ///< everything the program wrote there
  std::string Stderr;  ///< the same for standard error, plus the runner's note
  std::chrono::nanoseconds Duration{0};
  bool Abgebrochen = false;  ///< ended, or never started, because the signal came

  bool OK() const { return ExitCode == 0; }

  /// Both streams combined: Stdout without trailing "\n", then (when Stderr is
  /// not empty) "\n" if needed and Stderr without trailing "\n".
  std::string Output() const;
};

using Args = std::vector<std::string>;

/// The signal a node step obeys: the flag that the command's handlers of
/// SIGINT, SIGTERM and SIGHUP raise. Once it is up, a run handed it ends its
/// program (the program's whole process group: SIGTERM, then SIGKILL after a
/// short grace) and reports the run as failed, and no further run handed it
/// starts. A step asks `Da` before each piece of forward work and takes the
/// path it takes when a program fails; its undo runs without the flag, so a
/// second signal cannot cut the undo short.
class Abbruch {
 public:
  /// Never raised.
  Abbruch() = default;
  explicit Abbruch(const std::atomic<bool>* flag) : flag_(flag) {}

  /// True once the signal has come.
  bool Da() const { return flag_ != nullptr && flag_->load(); }
  const std::atomic<bool>* flag() const { return flag_; }

 private:
  const std::atomic<bool>* flag_ = nullptr;
};

/// What the one who runs a node step hands it: the signal that stops its
/// forward work, where its report goes as it happens, and where a program
/// that runs longer than a second is shown (the operator's terminal only).
struct Lauf {
  Abbruch abbruch;
  Mitschrift mitschrift;
  Progress fortschritt{};

  /// An empty report that writes into the mitschrift as it grows.
  Report Bericht() const {
    Report r;
    r.mitschrift = mitschrift;
    return r;
  }
};

/// Splices the run's `Output` into the report as the node steps do (without a
/// line end of its own) and, when the run failed, sets `failure` as the
/// report's error. True when the run succeeded.
bool Record(Report& r, const Result& run, std::string_view failure);

/// Runs `name` with `args` under a deadline `timeout` from now. Every
/// program runs in a process group of its own: a signal from the terminal
/// reaches the tool alone, which decides what happens to the program.
Result Run(std::chrono::nanoseconds timeout, const std::string& name, const Args& args);

/// The same as a step's forward work: ended when `abbruch` comes (see
/// `Abbruch`), not started at all when it has come already. Such a run has
/// `Abgebrochen` set, exit code -1 and the note that it was ended from
/// outside; a run that was never started says so in `Stderr`.
Result Run(std::chrono::nanoseconds timeout, const std::string& name, const Args& args,
           const Abbruch& abbruch);

/// The same under the signal of `lauf`, shown through its `fortschritt`
/// while it runs ("<name> <args>") once it has run a second.
Result Run(std::chrono::nanoseconds timeout, const std::string& name, const Args& args,
           const Lauf& lauf);

/// Runs `name` with `args`; when the deadline of `ctx` passes first the program is
/// killed (SIGKILL), when `ctx` is cancelled its process group is ended as at a
/// step's signal (see `Abbruch`). A `progress` is told about it while it runs.
Result RunContext(const Context& ctx, const std::string& name, const Args& args,
                  const Progress& progress = {});

/// systemctl with `args`; a starting call first clears the failed state of
/// every named unit ("reset-failed", 20 s each, results ignored).
Result Systemd(std::chrono::nanoseconds timeout, const Args& args);
/// The same as forward work under `abbruch` (the resets included).
Result Systemd(std::chrono::nanoseconds timeout, const Args& args, const Abbruch& abbruch);
/// The same under the signal of `lauf`, the call shown as `Run` shows it.
Result Systemd(std::chrono::nanoseconds timeout, const Args& args, const Lauf& lauf);

/// True when "systemctl is-active --quiet <unit>" exits with 0 (10 s).
bool IsActive(const std::string& unit);

/// True when the program is found through the PATH search.
bool Exists(const std::string& name);

/// The unit names of a starting systemctl call, or none.
std::vector<std::string> StartendeUnits(const Args& args);

/// "systemctl reset-failed <unit>" for each unit.
void ResetFailed(const std::vector<std::string>& units);

/// The PATH search: the executable's path, or the error text of a failed
/// lookup ("exec: \"x\": executable file not found in $PATH"). A first match
/// in an empty or relative PATH element is refused, not run.
struct Lookup {
  std::string path;
  std::string error;
};
Lookup LookPath(const std::string& name);

/// "signal: killed", with " (core dumped)" when a core was dumped; "exit
/// status 3" for a program that exited.
std::string ProcessStateText(int wait_status);

}  // namespace marlox::shell
