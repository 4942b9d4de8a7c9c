/*
 * Asks systemctl for single unit properties and turns the printed text into typed values. Both
 * queries go through Run with a 10 s limit, pick their "Key=value" line with `property` and fall
 * back to "no" or pid 0 when the call fails. The start time also passes through ParseUtcTimestamp,
 * which checks the fixed layout by position before it calculates.
 */
#include "shell/unit.h"

#include <chrono>
#include <ctime>

#include "base/text.h"
#include "shell/shell.h"

namespace marlox::shell {
namespace {

using namespace std::chrono_literals;

/// The value of `key` among the "Key=value" lines of systemctl show.
std::optional<std::string_view> property(std::string_view out, std::string_view key) {
  for (std::string_view line : text::Split(out, '\n')) {
    // The "=" right after the key keeps a longer key with the same beginning from matching; the
    // size test comes first so that the index is valid.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return text::TrimSpace(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

/// Exactly `n` decimal digits at `s[pos]`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

bool NeedsDaemonReload(const std::string& unit) {
  const Result r = Run(10s, "systemctl", {"show", "-p", "NeedDaemonReload", unit});
  if (!r.OK()) return false;
  const auto v = property(r.Stdout, "NeedDaemonReload");
  return v && *v == "yes";
}

std::optional<std::int64_t> ParseUtcTimestamp(std::string_view s) {
  s = text::TrimSpace(s);
  // An optional weekday in front: letters, then a blank.
  if (!s.empty() && !(s[0] >= '0' && s[0] <= '9')) {
    const std::size_t blank = s.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    s = s.substr(blank + 1);
  }
  if (!s.ends_with(" UTC")) return std::nullopt;
  s.remove_suffix(4);
  // YYYY-MM-DD HH:MM:SS
  const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2),
             mi = digits(s, 14, 2), se = digits(s, 17, 2);
  // The order matters: once `se` has been read, s has at least 19 characters, so the separator
  // positions up to 16 exist.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[10] != ' ' ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) {
    return std::nullopt;
  }
  std::int64_t us = 0;
  // 19 characters are the time without a fraction, 20 a dot without digits, 26 the full six
  // digits.
  if (s.size() > 19) {
    if (s[19] != '.' || s.size() == 20 || s.size() > 26) return std::nullopt;
    const std::string_view frac = s.substr(20);
    const auto f = digits(frac, 0, frac.size());
    if (!f) return std::nullopt;
    us = *f;
    // Scales to microseconds: "5" is one digit, so five rounds make it 500000.
    for (std::size_t i = frac.size(); i < 6; ++i) us *= 10;
  }
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  // timegm reads the fields as UTC, whereas mktime would apply the node's time zone.
  const std::time_t t = ::timegm(&tm);
  return static_cast<std::int64_t>(t) * 1000000 + us;
}

MainProcess MainProcessOf(const std::string& unit) {
  const Result r =
      Run(10s, "systemctl",
          {"show", "-p", "MainPID", "-p", "ExecMainStartTimestamp", "--timestamp=us+utc", unit});
  MainProcess m;
  if (!r.OK()) return m;
  // Only a plain process number may later become a path below /proc.
  const auto pid = property(r.Stdout, "MainPID");
  if (!pid || pid->empty() || pid->find_first_not_of("0123456789") != std::string_view::npos) {
    return m;
  }
  const auto n = text::ParseDecimal(*pid);
  // 0 is systemd's answer for no main process; the upper limit keeps the cast to a 32-bit pid_t
  // from changing the number.
  if (!n || *n <= 0 || *n > 0x7fffffff) return m;
  m.pid = static_cast<pid_t>(*n);
  // An unreadable start time leaves the pid valid and only `start_us` empty.
  if (const auto start = property(r.Stdout, "ExecMainStartTimestamp")) {
    m.start_us = ParseUtcTimestamp(*start);
  }
  return m;
}

}  // namespace marlox::shell
