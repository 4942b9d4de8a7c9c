// Planning the attempts of a connection: which hosts, in which rounds, and
// how long each attempt may take. Nothing here connects, looks a name up or
// reads a clock, so that every rule can be checked with a table.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "base/text.h"
#include "pg/intern.h"

namespace marlox::pg {
namespace {

/// A comma-separated list of libpq's; an empty value names nothing.
std::vector<std::string> list(const std::string& v) {
  std::vector<std::string> out;
  if (!v.empty()) {
    for (std::string_view part : text::Split(v, ',')) out.emplace_back(part);
  }
  return out;
}

/// libpq's connect_timeout: seconds, 0 or below for none, at least 2.
Clock::duration perAttempt(const std::string& v) {
  int s = 0;
  std::from_chars(v.data(), v.data() + v.size(), s);
  if (s <= 0) return Clock::duration::zero();
  return std::chrono::seconds(std::max(s, 2));
}

/// libpq checks that every port is a number before it looks any host up;
/// with the lookup done by the tool, the check has to come first here too.
Status checkPorts(const std::vector<std::string>& ports) {
  for (const std::string& p : ports) {
    std::size_t a = 0, e = p.size();
    while (a < e && std::isspace(static_cast<unsigned char>(p[a]))) ++a;
    while (e > a && std::isspace(static_cast<unsigned char>(p[e - 1]))) --e;
    if (a == e && p.empty()) continue;
    if (a < e && (p[a] == '-' || p[a] == '+')) ++a;
    bool digits = a < e;
    for (std::size_t i = a; i < e; ++i)
      digits = digits && std::isdigit(static_cast<unsigned char>(p[i]));
    if (!digits) return Error("invalid integer value \"" + p + "\" for connection option \"port\"");
  }
  return Status::Ok();
}

}  // namespace

bool IsSocketPath(const std::string& host) {
  return !host.empty() && (host.front() == '/' || host.front() == '@');
}

Expected<AttemptPlan> PlanAttempts(const ConnOptions& options, const ConnOptions& defaults,
                                   bool prefer) {
  std::map<std::string, std::string> w;
  for (const auto& [k, v] : defaults) {
    if (!v.empty()) w[k] = v;
  }
  for (const auto& [k, v] : options) w[k] = v;
  const auto hosts = list(w["host"]), addrs = list(w["hostaddr"]), ports = list(w["port"]);
  const std::size_t n = std::max(hosts.size(), addrs.size());

  AttemptPlan plan;
  plan.per_attempt = perAttempt(w["connect_timeout"]);
  // What libpq alone can judge goes to it whole, as one attempt: a service
  // file (which may name the hosts), lists that do not pair up, no host at
  // all (its default socket).
  plan.whole = !w["service"].empty() || n == 0 ||
               (!hosts.empty() && !addrs.empty() && hosts.size() != addrs.size()) ||
               (ports.size() > 1 && ports.size() != n);
  if (plan.whole) return plan;
  if (Status e = checkPorts(ports); !e.ok()) return Fail(e.error());
  for (std::size_t i = 0; i < n; ++i) {
    plan.targets.push_back({i < hosts.size() ? hosts[i] : "", i < addrs.size() ? addrs[i] : "",
                            ports.empty() ? "" : ports[ports.size() == 1 ? 0 : i]});
  }
  // prefer-standby is libpq's two rounds: standbys only, then any server; a
  // preferred kind is the same two rounds with that kind first.
  const std::string kind = w["target_session_attrs"];
  plan.rounds = {kind};
  if (kind == "prefer-standby") {
    plan.rounds = {"standby", "any"};
  } else if (prefer && !kind.empty() && kind != "any") {
    plan.rounds = {kind, "any"};
  }
  return plan;
}

Clock::time_point AttemptEnd(Clock::time_point now, std::optional<Clock::time_point> command_end,
                             Clock::duration per_attempt, std::size_t left) {
  const Clock::time_point end = command_end.value_or(Clock::time_point::max());
  if (per_attempt > Clock::duration::zero()) return std::min(end, now + per_attempt);
  if (!command_end) return end;
  return now + (end - now) / static_cast<long>(std::max<std::size_t>(left, 1));
}

ConnOptions AttemptOptions(const ConnOptions& options, const Target& t, const std::string& round) {
  ConnOptions p;
  for (const auto& [k, v] : options) {
    if (k != "host" && k != "hostaddr" && k != "port" && k != "target_session_attrs") {
      p.emplace_back(k, v);
    }
  }
  if (!t.host.empty()) p.emplace_back("host", t.host);
  if (!t.hostaddr.empty()) p.emplace_back("hostaddr", t.hostaddr);
  if (!t.port.empty()) p.emplace_back("port", t.port);
  if (!round.empty()) p.emplace_back("target_session_attrs", round);
  return p;
}

std::string AttemptLabel(const Target& t) {
  const std::string port = t.port.empty() ? "5432" : t.port;
  if (t.hostaddr.empty() && (t.host.empty() || IsSocketPath(t.host))) {
    const std::string dir = t.host.empty() ? "/var/run/postgresql" : t.host;
    return "connection to server on socket \"" + dir + "/.s.PGSQL." + port + "\" failed: ";
  }
  const std::string shown = t.host.empty() ? t.hostaddr : t.host;
  if (!t.hostaddr.empty() && shown != t.hostaddr) {
    return "connection to server at \"" + shown + "\" (" + t.hostaddr + "), port " + port +
           " failed: ";
  }
  return "connection to server at \"" + shown + "\", port " + port + " failed: ";
}

}  // namespace marlox::pg
