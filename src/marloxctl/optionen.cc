/*
 * Ties each subcommand's option names, defaults and help texts to the fields of a plain record.
 * The registering functions hand the set pointers into that record, so the record must stay alive
 * while the set parses. The reading functions at the end share one template that creates the
 * record, binds it, parses and returns it.
 */
#include "marloxctl/optionen.h"

namespace marlox::cli {

FlagSet EmergencyTokenSatz(EmergencyTokenOptionen& o) {
  FlagSet fs("emergency-token");
  fs.String("user", &o.user, "", "Benutzername");
  fs.Int("minutes", &o.minutes, 15, "Gültigkeit in Minuten");
  return fs;
}

FlagSet UnlockSatz(UnlockOptionen& o) {
  FlagSet fs("unlock");
  fs.String("user", &o.user, "", "Benutzername");
  return fs;
}

// Roles stay one comma-separated string and minutes gets no range check here; nodeToken refuses a
// value whose expiry the clock cannot hold.
FlagSet TokenSatz(TokenOptionen& o) {
  FlagSet fs("token");
  fs.String("hostname", &o.hostname, "", "Hostname des Nodes");
  fs.String("roles", &o.roles, "web", "Rollen, kommagetrennt: web,db,dns,mail,backup");
  fs.Int("minutes", &o.minutes, 60, "Gültigkeit in Minuten");
  return fs;
}

// Has no reading function: nodeRoleCmd parses the set itself, because it needs Usage() afterwards
// for its message about missing options.
FlagSet RoleSatz(RoleOptionen& o) {
  FlagSet fs("role");
  fs.String("hostname", &o.hostname, "", "Hostname des Nodes");
  fs.String("add", &o.add, "", "Rolle hinzufügen: web, db, dns, mail, backup");
  fs.String("remove", &o.remove, "", "Rolle entfernen");
  return fs;
}

FlagSet CertSatz(CertOptionen& o) {
  FlagSet fs("cert");
  fs.String("out", &o.out, "/etc/marlox/panel", "Zielverzeichnis");
  return fs;
}

FlagSet StatusSatz(StatusOptionen& o) {
  FlagSet fs("status");
  fs.Bool("json", &o.json, false, "Ausgabe als ein JSON-Dokument statt als Tabelle");
  return fs;
}

namespace {
template <class Opts>
Opts lesen(FlagSet (*satz)(Opts&), const Args& args) {
  Opts o;
  FlagSet fs = satz(o);
  fs.Parse(args);
  return o;
}
}  // namespace

EmergencyTokenOptionen EmergencyTokenLesen(const Args& a) { return lesen(EmergencyTokenSatz, a); }
UnlockOptionen UnlockLesen(const Args& a) { return lesen(UnlockSatz, a); }
TokenOptionen TokenLesen(const Args& a) { return lesen(TokenSatz, a); }
CertOptionen CertLesen(const Args& a) { return lesen(CertSatz, a); }
StatusOptionen StatusOptionenLesen(const Args& a) { return lesen(StatusSatz, a); }

}  // namespace marlox::cli
