// `node`: the bootstrap token with which a new node's agent enrols, and the
// roles of nodes that have enrolled.
#include <chrono>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/text.h"
#include "marloxctl/db.h"
#include "marloxctl/einstellungen.h"
#include "marloxctl/fingerabdruck.h"
#include "marloxctl/geheimnis.h"
#include "marloxctl/handlers.h"
#include "marloxctl/optionen.h"
#include "marloxctl/usage.h"

namespace marlox::cli {
namespace {

using namespace std::chrono_literals;

/// Marks a text as a bootstrap token, so that the Control Plane's enrolment
/// can tell it from other tokens before it looks up the digest.
constexpr std::string_view kBootstrapPrefix = "mbt_";

/// A word of the enrolment command as the shell on the node must see it. The
/// operator pastes these lines into a root shell, so a host or server name
/// with characters the shell would act on is single-quoted; ordinary names
/// stay exactly as they are.
std::string shellWort(std::string_view s) {
  const bool schlicht = !s.empty() && s.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789._-:/@%+=,") == std::string_view::npos;
  if (schlicht) return std::string(s);
  std::string q = "'";
  for (const char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

/// The port on which the Control Plane accepts agents.
constexpr std::string_view kAgentPort = "8445";

/// The roles as given: split at every ",", each trimmed; empty names stay,
/// and no name is checked against a list (the Control Plane decides).
std::vector<std::string> rollenListe(std::string_view roles) {
  std::vector<std::string> list;
  for (std::string_view r : text::Split(roles, ',')) list.emplace_back(text::TrimSpace(r));
  return list;
}

int nodeToken(const TokenOptionen& o) {
  if (!tokenAblauf(o.minutes)) {
    out::PrintErr(ablaufNichtDarstellbar(o.minutes) + "\n");
    return 2;
  }
  auto conn = Befehlsverbindung();
  if (!conn) return 1;
  const EnvDatei datei = EnvDateiLesen();
  const std::string secret = SecretKey(datei);

  std::string ca;
  {
    const Status e = conn->QueryRowInto("SELECT ca_cert_pem FROM pki WHERE id = 1", {}, ca);
    if (!e.ok()) {
      out::PrintErr("Die interne CA ist noch nicht angelegt: " + e.message() + "\n");
      return 1;
    }
  }
  auto pem = entschluesseln(ca, secret);
  if (!pem) {
    out::PrintErr("ca_cert_pem: " + pem.error().message() + "\n");
    return 1;
  }
  auto fingerabdruck = caFingerabdruck(*pem);
  if (!fingerabdruck) {
    out::PrintErr(fingerabdruck.error().message() + "\n");
    return 1;
  }

  const std::string server = RpId(datei, hostname());
  const std::string token = std::string(kBootstrapPrefix) + randomToken(24);
  const auto ablauf = tokenAblauf(o.minutes);
  if (!ablauf) {
    out::PrintErr(ablaufNichtDarstellbar(o.minutes) + "\n");
    return 2;
  }
  const std::vector<std::string> rollen = rollenListe(o.roles);
  auto stored = conn->Exec(
      "INSERT INTO bootstrap_token (token_hash, hostname, roles, expires_at) VALUES ($1, $2, $3, "
      "$4)",
      {db::Param::Text(sha256Hex(token)),
       o.hostname.empty() ? db::Param::Null() : db::Param::Text(o.hostname),
       db::Param::TextArray(rollen), db::Param::Time(*ablauf)});
  if (!stored) {
    out::PrintErr("Token konnte nicht gespeichert werden: " + stored.error().message() + "\n");
    return 1;
  }

  // Only a stored token is worth showing.
  out::Print("Bootstrap-Token (Rollen: " + text::Join(rollen, ",") + ", gültig " +
             std::to_string(o.minutes) + " Minuten)\n\n  " + token + "\n\n");
  const std::string host_teil = o.hostname.empty() ? "" : " --hostname " + shellWort(o.hostname);
  out::Print("Auf dem Node ausführen:\n");
  out::Print("  marlox-agent enroll --token " + token + " --server " +
             shellWort(server + ":" + std::string(kAgentPort)) + host_teil + " \\\n");
  out::Print("    --ca-fingerprint " + *fingerabdruck + "\n");
  out::Print("  systemctl enable --now marlox-agent\n");
  return 0;
}

int nodeRoleCmd(const Args& args) {
  RoleOptionen o;
  FlagSet fs = RoleSatz(o);
  fs.Parse(args);
  // Checked as given: an --add of blanks only is a (strange) request, not a missing one.
  if (o.hostname.empty() || (o.add.empty() && o.remove.empty())) {
    out::PrintErr("Es fehlen --hostname und --add oder --remove.\n" + fs.Usage());
    return 2;
  }
  const std::string add(text::TrimSpace(o.add));
  const std::string remove(text::TrimSpace(o.remove));

  auto conn = Befehlsverbindung();
  if (!conn) return 1;

  std::int64_t id = 0;
  {
    const Status e = conn->QueryRowInto("SELECT id FROM server WHERE hostname = $1",
                                        {db::Param::Text(o.hostname)}, id);
    if (!e.ok()) {
      out::PrintErr("Den Node " + o.hostname + " gibt es nicht: " + e.message() + "\n");
      return 1;
    }
  }
  if (!o.add.empty()) {
    auto r = conn->Exec(
        "INSERT INTO server_role (server_id, role) VALUES ($1, $2) ON CONFLICT DO NOTHING",
        {db::Param::Int(id), db::Param::Text(add)});
    if (!r) {
      out::PrintErr("Die Rolle konnte nicht gesetzt werden: " + r.error().message() + "\n");
      return 1;
    }
  }
  if (!o.remove.empty()) {
    auto r = conn->Exec("DELETE FROM server_role WHERE server_id = $1 AND role = $2",
                        {db::Param::Int(id), db::Param::Text(remove)});
    if (!r) {
      out::PrintErr("Die Rolle konnte nicht entfernt werden: " + r.error().message() + "\n");
      return 1;
    }
  }
  // A new generation makes the Control Plane roll the node's configuration
  // out again; if raising it fails, the roles are changed all the same and
  // the next roll-out of the node picks them up.
  (void)conn->Exec("UPDATE server SET desired_generation = desired_generation + 1 WHERE id = $1",
                   {db::Param::Int(id)});

  auto rows = conn->Query("SELECT role FROM server_role WHERE server_id = $1 ORDER BY role",
                          {db::Param::Int(id)});
  if (!rows) {
    out::PrintErr(rows.error().message() + "\n");
    return 1;
  }
  std::vector<std::string> rollen;
  while (rows->Next()) {
    std::string r;
    if (rows->Row().Scan(r).ok()) rollen.push_back(std::move(r));
  }
  if (!rows->Fehler().ok()) {
    out::PrintErr(rows->Fehler().message() + "\n");
    return 1;
  }
  out::Print("Rollen von " + o.hostname + ": " + text::Join(rollen, ", ") + "\n");
  return 0;
}

}  // namespace

int nodeCmd(const Args& args) {
  if (args.empty()) return UsageFehler();
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "role") return nodeRoleCmd(rest);
  if (args[0] == "token") return nodeToken(TokenLesen(rest));
  return UsageFehler();
}

}  // namespace marlox::cli
