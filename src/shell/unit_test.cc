// What the node steps read of a unit, against a fake systemctl.
#include "shell/unit.h"

#include <gtest/gtest.h>

#include "support/prozess.h"

namespace marlox::shell {
namespace {

namespace mt = marlox::testing;

TEST(ParseUtcTimestamp, ReadsSystemdsMicrosecondForm) {
  const std::int64_t s = 1797656400;  // 2026-12-19 05:00:00 UTC
  struct Fall {
    std::string_view text;
    // The refused rows each break one rule: zone, a dot without digits, seven fraction digits,
    // month 13, a one-digit hour. "n/a" already fails at the weekday step, as it has no blank.
    std::optional<std::int64_t> want;
  } faelle[] = {
      {"Sat 2026-12-19 05:00:00.123456 UTC", s * 1000000 + 123456},
      {"2026-12-19 05:00:00 UTC", s * 1000000},
      {"Sat 2026-12-19 05:00:00.5 UTC", s * 1000000 + 500000},
      {"", std::nullopt},
      {"n/a", std::nullopt},
      {"Sat 2026-12-19 05:00:00.123456 CET", std::nullopt},
      {"Sat 2026-12-19 05:00:00. UTC", std::nullopt},
      {"Sat 2026-12-19 05:00:00.1234567 UTC", std::nullopt},
      {"Sat 2026-13-19 05:00:00 UTC", std::nullopt},
      {"Sat 2026-12-19 5:00:00 UTC", std::nullopt},
  };
  for (const Fall& f : faelle) EXPECT_EQ(ParseUtcTimestamp(f.text), f.want) << f.text;
}

// Both queries get the same canned answer, so each must pick its own key. Status 1 voids even a
// good answer; "yess" is not "yes"; "+42" fails the digits-only test; 99999999999 exceeds the
// largest pid; "gestern" costs the start time but not the pid.
TEST(Unit, ReadsWhatSystemdSaysOfTheUnit) {
  struct Fall {
    std::string antwort;  ///< what systemctl show prints
    int status;
    bool neu_laden;
    pid_t pid;
    std::optional<std::int64_t> start;
  } faelle[] = {
      {"NeedDaemonReload=yes\nMainPID=42\nExecMainStartTimestamp=2026-12-19 05:00:00 UTC\n", 0,
       true, 42, 1797656400LL * 1000000},
      {"NeedDaemonReload=no\nMainPID=0\nExecMainStartTimestamp=\n", 0, false, 0, std::nullopt},
      {"NeedDaemonReload=yes\nMainPID=42\n", 1, false, 0, std::nullopt},
      {"NeedDaemonReload=yess\nMainPID=+42\n", 0, false, 0, std::nullopt},
      {"MainPID=42\nExecMainStartTimestamp=gestern\n", 0, false, 42, std::nullopt},
      {"MainPID=99999999999\n", 0, false, 0, std::nullopt},
  };
  for (const Fall& f : faelle) {
    // A fresh directory for each row means an empty log, so the comparison below sees the calls of
    // this row alone.
    mt::TempDir t;
    mt::WriteLoggingScript(t / "bin", "systemctl", t / "log",
                           "printf '%s' '" + f.antwort + "'; exit " + std::to_string(f.status));
    const mt::ScopedPath path(t / "bin");
    EXPECT_EQ(NeedsDaemonReload("rspamd"), f.neu_laden) << f.antwort;
    const MainProcess m = MainProcessOf("rspamd");
    EXPECT_EQ(m.pid, f.pid) << f.antwort;
    EXPECT_EQ(m.start_us, f.start) << f.antwort;
    // The exact text fixes arguments and order: a query that changes its options, or a second call
    // for one answer, fails here.
    EXPECT_EQ(mt::ReadFile(t / "log"),
              "systemctl show -p NeedDaemonReload rspamd\n"
              "systemctl show -p MainPID -p ExecMainStartTimestamp --timestamp=us+utc rspamd\n");
  }
}

}  // namespace
}  // namespace marlox::shell
