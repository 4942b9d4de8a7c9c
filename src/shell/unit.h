// What systemd says of a unit beyond "active": whether it has loaded the
// unit's files as they are on disk, and which process it runs since when.
// The node steps read these to tell whether a change made by an earlier run
// (killed before it restarted anything) is in force yet.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marlox::shell {

/// "systemctl show -p NeedDaemonReload <unit>" (10 s) answers "yes": the
/// unit's files changed since systemd loaded them. Any other answer, a
/// failed call included, is no.
bool NeedsDaemonReload(const std::string& unit);

/// The main process of a running unit.
struct MainProcess {
  pid_t pid = 0;  ///< 0: the unit runs no main process
  /// Its start in wall-clock time, microseconds since the epoch; none when
  /// systemd gave none that could be read.
  std::optional<std::int64_t> start_us;
};

/// "systemctl show -p MainPID -p ExecMainStartTimestamp --timestamp=us+utc
/// <unit>" (10 s). A failed call or a unit without a main process gives pid 0.
MainProcess MainProcessOf(const std::string& unit);

/// "Sat 2026-12-19 05:00:00.123456 UTC" (the weekday optional, the fraction
/// optional) as microseconds since the epoch; none for anything else.
std::optional<std::int64_t> ParseUtcTimestamp(std::string_view s);

}  // namespace marlox::shell
