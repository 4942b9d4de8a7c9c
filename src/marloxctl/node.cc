// `node`: the bootstrap token with which a new node's agent enrols, and the
// roles of nodes that have enrolled.
#include <string>

#include "base/output.h"
#include "base/text.h"
#include "marloxctl/befehl.h"
#include "marloxctl/handlers.h"
#include "marloxctl/optionen.h"
#include "marloxctl/usage.h"
#include "zentrale/nodes.h"
#include "zentrale/token.h"

namespace marlox::cli {
namespace {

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

int nodeToken(const TokenOptionen& o) {
  // An expiry the clock cannot hold is refused before anything is touched.
  const auto ablauf = zentrale::TokenAblauf(o.minutes);
  if (!ablauf) {
    out::PrintErr(zentrale::AblaufNichtDarstellbar(o.minutes) + "\n");
    return 2;
  }
  const zentrale::Einstellungen einstellungen = HostEinstellungen();
  auto conn = Verbindung(einstellungen);
  if (!conn) return conn.error();
  auto t = zentrale::BootstrapTokenAusstellen(*conn, einstellungen, o.hostname, o.roles, *ablauf);
  if (!t) return Fehlgeschlagen(t.error());

  // Only a stored token is worth showing.
  out::Print("Bootstrap-Token (Rollen: " + text::Join(t->rollen, ",") + ", gültig " +
             std::to_string(o.minutes) + " Minuten)\n\n  " + t->token + "\n\n");
  const std::string host_teil = o.hostname.empty() ? "" : " --hostname " + shellWort(o.hostname);
  out::Print("Auf dem Node ausführen:\n");
  out::Print("  marlox-agent enroll --token " + t->token + " --server " +
             shellWort(t->server + ":" + std::string(zentrale::kAgentPort)) + host_teil + " \\\n");
  out::Print("    --ca-fingerprint " + t->fingerabdruck + "\n");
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
  auto conn = Verbindung(HostEinstellungen());
  if (!conn) return conn.error();
  auto rollen = zentrale::RollenAendern(*conn, o.hostname, o.add, o.remove);
  if (!rollen) return Fehlgeschlagen(rollen.error());
  out::Print("Rollen von " + o.hostname + ": " + text::Join(*rollen, ", ") + "\n");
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
