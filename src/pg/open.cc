// Opening a connection: the hosts of the connection string one after the
// other, each attempt bounded by the tool.
//
// libpq walks a host list by itself, but its asynchronous API leaves time
// limits to the caller: connect_timeout is ignored there, and a host that
// accepts and never answers would take the whole deadline while later
// hosts wait. So the list is walked here, one libpq attempt per address,
// as planned in plan.cc (which hosts, which rounds, how long each attempt
// may take). A host name's lookup is part of its attempt (see Resolve).
// When every host failed, the error has one line per attempt in libpq's
// words.
#include <poll.h>
#include <stdlib.h>

#include "nachladen/libpq.h"
#include "pg/intern.h"
#include "pg/pg.h"

namespace marlox::pg {

using nachladen::Pq;
namespace {

// libpq writes server notices to standard error by itself; the tool owns its
// streams, and notices carry nothing an operator of these commands needs.
void ignoreNotice(void*, const char*) {}

std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& z : v) out += (out.empty() ? "" : "\n") + z;
  return out;
}

/// libpq's defaults for what the options leave open (its PG* variables).
ConnOptions defaults() {
  ConnOptions d;
  OptionsPtr o(Pq().PQconndefaults());
  if (!o) return d;
  for (const PQconninfoOption* i = o.get(); i->keyword != nullptr; ++i) {
    if (i->val != nullptr && *i->val != '\0') d.emplace_back(i->keyword, i->val);
  }
  return d;
}

/// The end of an attempt begun now, `left` attempts still to make.
Clock::time_point attemptEnd(const AttemptPlan& plan, const Lauf& lauf, std::size_t left) {
  const int ms = lauf.deadline().PollTimeoutMs();
  const auto now = Clock::now();
  std::optional<Clock::time_point> command_end;
  if (ms >= 0) command_end = now + std::chrono::milliseconds(ms);
  return AttemptEnd(now, command_end, plan.per_attempt, left);
}

enum class Outcome { kOpen, kFailed, kAttemptExpired, kCommandEnded };

/// One libpq attempt with `options` until `end`; on kOpen `out` holds the
/// connection, on kFailed `error` says why in libpq's words.
Outcome attempt(const ConnOptions& options, Clock::time_point end, const Lauf& lauf, ConnPtr& out,
                std::string& error) {
  std::vector<const char*> keys, vals;
  for (const auto& [k, v] : options) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  ConnPtr c(Pq().PQconnectStartParams(keys.data(), vals.data(), 0));
  if (!c) {
    error = "out of memory";
    return Outcome::kFailed;
  }
  Pq().PQsetNoticeProcessor(c.get(), ignoreNotice, nullptr);
  PostgresPollingStatusType st =
      Pq().PQstatus(c.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      error = Trimmed(Pq().PQerrorMessage(c.get()));
      return Outcome::kFailed;
    }
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    const Wait w = WaitSocket(Pq().PQsocket(c.get()), events, end, lauf);
    if (w == Wait::kFailed) {
      error = Trimmed(Pq().PQerrorMessage(c.get()));
      return Outcome::kFailed;
    }
    if (w == Wait::kExpired) {
      return lauf.Ended() != Lauf::Ende::kNone ? Outcome::kCommandEnded : Outcome::kAttemptExpired;
    }
    st = Pq().PQconnectPoll(c.get());
  }
  out = std::move(c);
  return Outcome::kOpen;
}

/// The failures of the attempts made so far, and what ends the walk.
class Walk {
 public:
  explicit Walk(const Lauf& lauf) : lauf_(lauf) {}

  /// Takes the outcome of an attempt at the host `label` names; true when
  /// the walk ends with it (`result` then holds the connection or the error).
  bool Take(Outcome o, const std::string& error, const std::string& label,
            std::optional<Error>& result) {
    switch (o) {
      case Outcome::kOpen:
        return true;
      case Outcome::kFailed:
        failures_.push_back(error);
        return false;
      case Outcome::kAttemptExpired:
        failures_.push_back(label + kTimeout);
        return false;
      case Outcome::kCommandEnded:
        if (lauf_.Ended() == Lauf::Ende::kCancelled) {
          result = Error(kCancelled);
        } else if (failures_.empty()) {
          result = Error(kTimeout);
        } else {
          failures_.push_back(label + kTimeout);
          result = All();
        }
        return true;
    }
    return false;
  }
  /// A lookup that failed; true when the command ended with it.
  bool LookupFailed(const Error& e, std::optional<Error>& result) {
    if (lauf_.Ended() == Lauf::Ende::kCancelled) {
      result = Error(kCancelled);
      return true;
    }
    failures_.push_back(e.message());
    if (lauf_.Ended() == Lauf::Ende::kNone) return false;
    result = All();
    return true;
  }
  Error All() const { return Error(lines(failures_)); }

 private:
  const Lauf& lauf_;
  std::vector<std::string> failures_;
};

/// The attempts of `plan` one after the other: the first connection, or why none opened.
Expected<ConnPtr> walk(const ConnOptions& options, const AttemptPlan& plan, const Lauf& lauf) {
  Walk w(lauf);
  std::optional<Error> result;
  ConnPtr c;
  std::string error;
  if (plan.whole) {
    const Outcome o = attempt(options, attemptEnd(plan, lauf, 1), lauf, c, error);
    if (w.Take(o, error, "", result) && !result) return c;
    return Fail(result ? *result : w.All());
  }
  const std::size_t total = plan.Attempts();
  std::size_t done = 0;
  for (const std::string& round : plan.rounds) {
    for (const Target& t : plan.targets) {
      std::vector<Target> addresses = {t};
      if (t.hostaddr.empty() && !t.host.empty() && !IsSocketPath(t.host)) {
        auto found = Resolve(t.host, attemptEnd(plan, lauf, total - done), lauf);
        if (!found) {
          if (w.LookupFailed(found.error(), result)) return Fail(*result);
          ++done;
          continue;
        }
        addresses.clear();
        for (auto& a : *found) addresses.push_back({t.host, std::move(a), t.port});
      }
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::size_t left = total - done + addresses.size() - 1 - i;
        const Outcome o = attempt(AttemptOptions(options, addresses[i], round),
                                  attemptEnd(plan, lauf, left), lauf, c, error);
        if (w.Take(o, error, AttemptLabel(addresses[i]), result)) {
          if (result) return Fail(*result);
          return c;
        }
      }
      ++done;
    }
  }
  return Fail(w.All());
}

}  // namespace

void ConnFree::operator()(pg_conn* c) const { Pq().PQfinish(c); }

[[nodiscard]] Expected<Conn> Conn::Open(const ConnOptions& options, const Lauf& lauf,
                                        const OpenRules& rules) {
  Expected<const nachladen::Libpq*> pq = nachladen::LibpqLaden();
  if (!pq) return Fail(pq.error());
  ConnOptions given = options;
  if (rules.ignore_environment) {
    Isolated isolated = IsolateFromEnvironment(options, Keywords());
    // Before anything is looked up: libpq reads them at its start and as it
    // builds the startup packet, and a name lookup may read the environment
    // on a thread of its own.
    for (const std::string& v : isolated.unset) ::unsetenv(v.c_str());
    given = std::move(isolated.options);
  }
  Expected<AttemptPlan> plan = PlanAttempts(given, defaults(), rules.prefer);
  if (!plan) return Fail(plan.error());
  // The login bound ends the walk only; the statements keep the whole deadline.
  const Lauf opening =
      rules.login_timeout > Clock::duration::zero() ? lauf.Within(rules.login_timeout) : lauf;
  Expected<ConnPtr> c = walk(given, *plan, opening);
  if (!c) return Fail(c.error());
  Conn conn(std::move(*c), lauf);
  if (Pq().PQsetnonblocking(conn.conn_.get(), 1) != 0) return Fail(conn.connError());
  return conn;
}

}  // namespace marlox::pg
