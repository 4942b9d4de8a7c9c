// The only way the node-maintenance code runs outside programs: every run
// has a time-out, captures both streams separately, and ends in one `Result`.
// A program that is missing, fails, runs into its time-out or is killed from
// outside comes back as a Result whose exit code is not 0; nothing is
// reported as a separate error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/lauf.h"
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

/// Splices the run's `Output` into the report as the node steps do (without a
/// line end of its own) and, when the run failed, sets `failure` as the
/// report's error. True when the run succeeded.
bool Record(Report& r, const Result& run, std::string_view failure);

/// Runs `name` with `args` under a deadline `timeout` from now (or the
/// earlier one of `lauf`): then the program is killed (SIGKILL). Every
/// program runs in a process group of its own: a signal from the terminal
/// reaches the tool alone, which decides what happens to the program. When
/// the signal of `lauf` comes, the program's group is ended (see base/lauf.h);
/// when it has come already, the program is not started. Such a run has
/// `Abgebrochen` set, exit code -1 and the note that it was ended from
/// outside; one never started says so in `Stderr`. A program that runs
/// longer than a second is shown through `lauf`'s fortschritt
/// ("<name> <args>").
Result Run(std::chrono::nanoseconds timeout, const std::string& name, const Args& args,
           const Lauf& lauf = {});

/// systemctl with `args` under `lauf`, shown as `Run` shows it; a starting
/// call first clears the failed state of every named unit (`ResetFailed`).
Result Systemd(std::chrono::nanoseconds timeout, const Args& args, const Lauf& lauf = {});

/// True when "systemctl is-active --quiet <unit>" exits with 0 (10 s).
bool IsActive(const std::string& unit);

/// True when the program is found through the PATH search.
bool Exists(const std::string& name);

/// The unit names of a starting systemctl call, or none.
std::vector<std::string> StartendeUnits(const Args& args);

/// "systemctl reset-failed <unit>" for each unit (20 s each, results
/// ignored, nothing shown), as forward work under `lauf`.
void ResetFailed(const std::vector<std::string>& units, const Lauf& lauf = {});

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
