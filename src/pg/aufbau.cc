// Opening a connection: the hosts of the connection string one after the
// other, each attempt bounded by the tool.
//
// libpq walks a host list by itself, but its asynchronous API leaves time
// limits to the caller: connect_timeout is ignored there, and a host that
// accepts and never answers would take the whole deadline while later
// hosts wait. So the list is walked here, one libpq attempt per address:
//
// - with connect_timeout (libpq's rule: at least 2 seconds, 0 for none),
//   each attempt gets that long, never more than the deadline leaves;
// - without it, each attempt gets the time still left divided by the number
//   of attempts still to make (a host whose name is not yet looked up counts
//   as one). A host that fails at once leaves its share to the later ones,
//   and the last one gets all that is left.
//
// A host name's lookup is part of its attempt (see Aufloesen). When every
// host failed, the error has one line per attempt in libpq's words.
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "base/text.h"
#include "nachladen/libpq.h"
#include "pg/intern.h"
#include "pg/pg.h"

namespace marlox::pg {

using nachladen::Pq;
namespace {

// libpq writes server notices to standard error by itself; the tool owns its
// streams, and notices carry nothing an operator of these commands needs.
void ignoreNotice(void*, const char*) {}

/// A comma-separated list of libpq's; an empty value names nothing.
std::vector<std::string> liste(const std::string& v) {
  std::vector<std::string> out;
  if (!v.empty()) {
    for (std::string_view teil : text::Split(v, ',')) out.emplace_back(teil);
  }
  return out;
}

/// The values that decide where to connect: from the parameters, else from
/// libpq's defaults (its PG* environment variables).
std::map<std::string, std::string> wirksam(const Parameter& params) {
  std::map<std::string, std::string> w;
  const char* keys[] = {"host",   "hostaddr", "port", "connect_timeout", "target_session_attrs",
                        "service"};
  if (PQconninfoOption* d = Pq().PQconndefaults()) {
    for (const PQconninfoOption* o = d; o->keyword != nullptr; ++o) {
      if (o->val != nullptr && *o->val != '\0') w[o->keyword] = o->val;
    }
    Pq().PQconninfoFree(d);
  }
  for (const auto& [k, v] : params) w[k] = v;
  std::map<std::string, std::string> out;
  for (const char* k : keys) out[k] = w[k];
  return out;
}

/// libpq's connect_timeout: seconds, 0 or below for none, at least 2.
Clock::duration zeitProVersuch(const std::string& v) {
  int s = 0;
  std::from_chars(v.data(), v.data() + v.size(), s);
  if (s <= 0) return Clock::duration::zero();
  return std::chrono::seconds(std::max(s, 2));
}

std::string zeilen(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& z : v) out += (out.empty() ? "" : "\n") + z;
  return out;
}

bool istSocketPfad(const std::string& host) {
  return !host.empty() && (host.front() == '/' || host.front() == '@');
}

/// One host of the list: as written, or with an address of its own.
struct Ziel {
  std::string host, hostaddr, port;
};

/// libpq's words for the host of a failed attempt ("connection to server at ...").
std::string bezeichnung(const Ziel& z) {
  const std::string port = z.port.empty() ? "5432" : z.port;
  if (z.hostaddr.empty() && (z.host.empty() || istSocketPfad(z.host))) {
    const std::string dir = z.host.empty() ? "/var/run/postgresql" : z.host;
    return "connection to server on socket \"" + dir + "/.s.PGSQL." + port + "\" failed: ";
  }
  const std::string gezeigt = z.host.empty() ? z.hostaddr : z.host;
  if (!z.hostaddr.empty() && gezeigt != z.hostaddr) {
    return "connection to server at \"" + gezeigt + "\" (" + z.hostaddr + "), port " + port +
           " failed: ";
  }
  return "connection to server at \"" + gezeigt + "\", port " + port + " failed: ";
}

enum class Ausgang { kOffen, kFehlgeschlagen, kVersuchAbgelaufen, kBefehlZuende };

/// One libpq attempt at `params` until `ende`; on kOffen `out` holds the connection.
Ausgang versuchen(const Parameter& params, Clock::time_point ende, const Context& ctx,
                  pg_conn*& out, std::string& fehler) {
  std::vector<const char*> keys, vals;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  pg_conn* c = Pq().PQconnectStartParams(keys.data(), vals.data(), 0);
  if (c == nullptr) {
    fehler = "out of memory";
    return Ausgang::kFehlgeschlagen;
  }
  Pq().PQsetNoticeProcessor(c, ignoreNotice, nullptr);
  const auto aufgeben = [&](Ausgang a) {
    if (a == Ausgang::kFehlgeschlagen) fehler = Getrimmt(Pq().PQerrorMessage(c));
    Pq().PQfinish(c);
    return a;
  };
  if (Pq().PQstatus(c) == CONNECTION_BAD) return aufgeben(Ausgang::kFehlgeschlagen);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return aufgeben(Ausgang::kFehlgeschlagen);
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    const Warten w = SocketWarten(Pq().PQsocket(c), events, ende, ctx);
    if (w == Warten::kFehler) return aufgeben(Ausgang::kFehlgeschlagen);
    if (w == Warten::kAbgelaufen) {
      return aufgeben(ctx.Ended() != ContextEnd::kNone ? Ausgang::kBefehlZuende
                                                       : Ausgang::kVersuchAbgelaufen);
    }
    st = Pq().PQconnectPoll(c);
  }
  out = c;
  return Ausgang::kOffen;
}

/// libpq checks that every port is a number before it looks any host up;
/// with the lookup done here, the check has to come first here too.
Status portsPruefen(const std::vector<std::string>& ports) {
  for (const std::string& p : ports) {
    std::size_t a = 0, e = p.size();
    while (a < e && std::isspace(static_cast<unsigned char>(p[a]))) ++a;
    while (e > a && std::isspace(static_cast<unsigned char>(p[e - 1]))) --e;
    if (a == e && p.empty()) continue;
    if (a < e && (p[a] == '-' || p[a] == '+')) ++a;
    bool ziffern = a < e;
    for (std::size_t i = a; i < e; ++i)
      ziffern = ziffern && std::isdigit(static_cast<unsigned char>(p[i]));
    if (!ziffern)
      return Error("invalid integer value \"" + p + "\" for connection option \"port\"");
  }
  return Status::Ok();
}

Parameter fuer(const Parameter& params, const Ziel& z, const std::string& attrs) {
  Parameter p;
  for (const auto& [k, v] : params) {
    if (k != "host" && k != "hostaddr" && k != "port" && k != "target_session_attrs") {
      p.emplace_back(k, v);
    }
  }
  if (!z.host.empty()) p.emplace_back("host", z.host);
  if (!z.hostaddr.empty()) p.emplace_back("hostaddr", z.hostaddr);
  if (!z.port.empty()) p.emplace_back("port", z.port);
  if (!attrs.empty()) p.emplace_back("target_session_attrs", attrs);
  return p;
}

}  // namespace

[[nodiscard]] Expected<Conn> Conn::Open(const Parameter& params, const Context& ctx) {
  Expected<const nachladen::Libpq*> pq = nachladen::LibpqLaden();
  if (!pq) return Fail(pq.error());
  auto w = wirksam(params);
  const auto hosts = liste(w["host"]), addrs = liste(w["hostaddr"]), ports = liste(w["port"]);
  const std::size_t n = std::max(hosts.size(), addrs.size());
  // What libpq alone can judge goes to it whole, as one attempt: a service
  // file (which may name the hosts), lists that do not pair up, no host at
  // all (its default socket).
  const bool ganz = !w["service"].empty() || n == 0 ||
                    (!hosts.empty() && !addrs.empty() && hosts.size() != addrs.size()) ||
                    (ports.size() > 1 && ports.size() != n);
  std::vector<Ziel> ziele;
  if (!ganz) {
    if (Status e = portsPruefen(ports); !e.ok()) return Fail(e.error());
    for (std::size_t i = 0; i < n; ++i) {
      ziele.push_back({i < hosts.size() ? hosts[i] : "", i < addrs.size() ? addrs[i] : "",
                       ports.empty() ? "" : ports[ports.size() == 1 ? 0 : i]});
    }
  }
  // prefer-standby is libpq's two rounds: standbys only, then any server.
  std::vector<std::string> runden = {w["target_session_attrs"]};
  if (runden[0] == "prefer-standby") runden = {"standby", "any"};
  const Clock::duration jeVersuch = zeitProVersuch(w["connect_timeout"]);
  const auto fristEnde = [&](std::size_t offen) {
    const int ms = ctx.deadline().PollTimeoutMs();
    const auto jetzt = Clock::now();
    const auto befehl = ms < 0 ? Clock::time_point::max() : jetzt + std::chrono::milliseconds(ms);
    if (jeVersuch > Clock::duration::zero()) return std::min(befehl, jetzt + jeVersuch);
    if (ms < 0) return befehl;
    return jetzt + (befehl - jetzt) / static_cast<long>(std::max<std::size_t>(offen, 1));
  };

  std::vector<std::string> fehler;
  const auto gescheitert = [&](const std::string& m) { fehler.push_back(m); };
  const auto zuende = [&](const std::string& wer) -> Error {
    if (ctx.Ended() == ContextEnd::kCancelled) return Error(kCancelled);
    if (fehler.empty()) return Error(kTimeout);
    gescheitert(wer + kTimeout);
    return Error(zeilen(fehler));
  };
  const auto ergebnis = [&](Ausgang a, pg_conn* c, const std::string& m,
                            const std::string& wer) -> std::optional<Expected<Conn>> {
    switch (a) {
      case Ausgang::kOffen:
        if (Pq().PQsetnonblocking(c, 1) != 0) {
          Conn conn(c, ctx);
          return Fail(conn.connError());
        }
        return Expected<Conn>(Conn(c, ctx));
      case Ausgang::kFehlgeschlagen:
        gescheitert(m);
        return std::nullopt;
      case Ausgang::kVersuchAbgelaufen:
        gescheitert(wer + kTimeout);
        return std::nullopt;
      case Ausgang::kBefehlZuende:
        return Fail(zuende(wer));
    }
    return std::nullopt;
  };

  if (ganz) {
    pg_conn* c = nullptr;
    std::string m;
    const Ausgang a = versuchen(params, fristEnde(1), ctx, c, m);
    if (auto r = ergebnis(a, c, m, "")) return std::move(*r);
    if (a == Ausgang::kVersuchAbgelaufen) return Fail(kTimeout);
    return Fail(m);
  }
  const std::size_t gesamt = ziele.size() * runden.size();
  std::size_t gemacht = 0;
  for (const std::string& attrs : runden) {
    for (const Ziel& z : ziele) {
      std::vector<Ziel> adressen = {z};
      if (z.hostaddr.empty() && !z.host.empty() && !istSocketPfad(z.host)) {
        auto a = Aufloesen(z.host, fristEnde(gesamt - gemacht), ctx);
        if (!a) {
          if (ctx.Ended() == ContextEnd::kCancelled) return Fail(kCancelled);
          gescheitert(a.error().message());
          if (ctx.Ended() != ContextEnd::kNone) return Fail(zeilen(fehler));
          ++gemacht;
          continue;
        }
        adressen.clear();
        for (auto& addr : *a) adressen.push_back({z.host, std::move(addr), z.port});
      }
      for (std::size_t i = 0; i < adressen.size(); ++i) {
        const std::size_t offen = gesamt - gemacht + adressen.size() - 1 - i;
        pg_conn* c = nullptr;
        std::string m;
        const Ausgang a = versuchen(fuer(params, adressen[i], attrs), fristEnde(offen), ctx, c, m);
        if (auto r = ergebnis(a, c, m, bezeichnung(adressen[i]))) return std::move(*r);
      }
      ++gemacht;
    }
  }
  return Fail(zeilen(fehler));
}

}  // namespace marlox::pg
