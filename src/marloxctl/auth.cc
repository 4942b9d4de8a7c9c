// `auth`: emergency access to the panel for an operator on the Control Plane
// host: a one-time login token, and lifting an account lock.
#include <time.h>

#include <chrono>
#include <cstdio>

#include "base/output.h"
#include "base/text.h"
#include "marloxctl/db.h"
#include "marloxctl/geheimnis.h"
#include "marloxctl/handlers.h"
#include "marloxctl/optionen.h"
#include "marloxctl/usage.h"

namespace marlox::cli {
namespace {

using namespace std::chrono_literals;

int gibtEsNicht(const std::string& user) {
  out::PrintErr("Der Benutzer " + text::Quote(user) + " existiert nicht.\n");
  return 1;
}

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
  if (!tokenAblauf(minutes)) {
    out::PrintErr(ablaufNichtDarstellbar(minutes) + "\n");
    return 2;
  }
  auto conn = Befehlsverbindung();
  if (!conn) return 1;

  std::int64_t id = 0;
  {
    // Whatever the lookup fails on (no row, a time-out, a refused
    // statement), the operator learns only that the user is not there.
    const Status gefunden = conn->QueryRowInto("SELECT id FROM app_user WHERE username = $1",
                                               {db::Param::Text(user)}, id);
    if (!gefunden.ok()) return gibtEsNicht(user);
  }

  const std::string token = randomToken(24);
  const auto ablauf = tokenAblauf(minutes);
  if (!ablauf) {
    out::PrintErr(ablaufNichtDarstellbar(minutes) + "\n");
    return 2;
  }
  auto stored = conn->Exec(
      "INSERT INTO emergency_token (user_id, token_hash, expires_at) VALUES ($1, $2, $3)",
      {db::Param::Int(id), db::Param::Text(sha256Hex(token)), db::Param::Time(*ablauf)});
  if (!stored) {
    out::PrintErr("Token konnte nicht gespeichert werden: " + stored.error().message() + "\n");
    return 1;
  }
  // The token is valid once stored; a missing audit row does not take it back.
  (void)conn->Exec(
      "INSERT INTO audit_log (username, action, target_type, target_id, result, detail) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      {db::Param::Text("console"), db::Param::Text("AUTH_EMERGENCY_TOKEN_CREATED"),
       db::Param::Text("user"), db::Param::Text(std::to_string(id)), db::Param::Text("OK"),
       db::Param::Text("marloxctl auf " + hostname())});

  out::Print("Einmal-Token für " + user + "\n\n  " + token + "\n\n");
  out::Print("Gültig bis " + uhrzeit(*ablauf) + " (" + std::to_string(minutes) + " Minuten).\n");
  out::Print("Das Token ist genau einmal verwendbar. Jede Verwendung wird protokolliert.\n");
  return 0;
}

int unlock(const std::string& user) {
  auto conn = Befehlsverbindung();
  if (!conn) return 1;
  auto changed = conn->Exec(
      "UPDATE app_user SET locked_until = NULL, failed_logins = 0, status = 'ACTIVE' "
      "WHERE username = $1",
      {db::Param::Text(user)});
  if (!changed) {
    out::PrintErr("Konto konnte nicht entsperrt werden: " + changed.error().message() + "\n");
    return 1;
  }
  if (*changed == 0) return gibtEsNicht(user);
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
