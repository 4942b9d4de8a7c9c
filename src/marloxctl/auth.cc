// `auth`: emergency access to the panel for an operator on the Control Plane
// host: a one-time login token, and lifting an account lock.
#include <time.h>

#include <chrono>
#include <cstdio>

#include "base/output.h"
#include "marloxctl/befehl.h"
#include "marloxctl/handlers.h"
#include "marloxctl/optionen.h"
#include "marloxctl/usage.h"
#include "zentrale/konten.h"
#include "zentrale/token.h"

namespace marlox::cli {
namespace {

/// HH:MM:SS of a point in time in the local time zone.
std::string uhrzeit(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr) return "??:??:??";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

int emergencyToken(const std::string& user, std::int64_t minutes) {
  // An expiry the clock cannot hold is refused before anything is touched.
  const auto ablauf = zentrale::TokenAblauf(minutes);
  if (!ablauf) {
    out::PrintErr(zentrale::AblaufNichtDarstellbar(minutes) + "\n");
    return 2;
  }
  auto conn = Verbindung(HostEinstellungen());
  if (!conn) return conn.error();
  auto t = zentrale::NotfallTokenAusstellen(*conn, user, *ablauf);
  if (!t) return Fehlgeschlagen(t.error());
  out::Print("Einmal-Token für " + user + "\n\n  " + t->token + "\n\n");
  out::Print("Gültig bis " + uhrzeit(t->ablauf) + " (" + std::to_string(minutes) + " Minuten).\n");
  out::Print("Das Token ist genau einmal verwendbar. Jede Verwendung wird protokolliert.\n");
  return 0;
}

int unlock(const std::string& user) {
  auto conn = Verbindung(HostEinstellungen());
  if (!conn) return conn.error();
  if (Status e = zentrale::KontoEntsperren(*conn, user); !e.ok()) return Fehlgeschlagen(e.error());
  out::Print("Konto " + user + " entsperrt.\n");
  return 0;
}

int fehltUser() {
  out::PrintErr("Es fehlt --user.\n");
  return 2;
}

}  // namespace

int authCmd(const Args& args) {
  if (args.empty()) return UsageFehler();
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "emergency-token") {
    const EmergencyTokenOptionen o = EmergencyTokenLesen(rest);
    if (o.user.empty()) return fehltUser();
    return emergencyToken(o.user, o.minutes);
  }
  if (args[0] == "unlock") {
    const UnlockOptionen o = UnlockLesen(rest);
    if (o.user.empty()) return fehltUser();
    return unlock(o.user);
  }
  return UsageFehler();
}

}  // namespace marlox::cli
