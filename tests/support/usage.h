// The usage texts as operators read them, written out once for the tests
// that compare them: the tool's and the option sets'. MARLOX_VERSION is the
// version the build gives the program.
#pragma once

namespace marlox::testing {

/// The tool's usage, on standard error after a wrong invocation.
inline constexpr char kUsage[] =
    "marloxctl " MARLOX_VERSION
    "\n"
    "\n"
    "Aufrufe:\n"
    "  marloxctl auth emergency-token --user <name> [--minutes 15]\n"
    "        Erzeugt ein Einmal-Token fuer den Notzugang. Jede Verwendung erzeugt\n"
    "        einen Audit-Eintrag.\n"
    "\n"
    "  marloxctl auth unlock --user <name>\n"
    "        Hebt eine Kontosperre nach zu vielen Fehlversuchen auf.\n"
    "\n"
    "  marloxctl node token [--hostname <name>] [--roles web,db] [--minutes 60]\n"
    "        Erzeugt ein Bootstrap-Token fuer die Anmeldung eines Agents.\n"
    "  marloxctl node role --hostname <name> [--add dns] [--remove dns]\n"
    "        Aendert die Rollen eines angemeldeten Nodes.\n"
    "\n"
    "\n"
    "  marloxctl panel cert --out /etc/marlox/panel\n"
    "        Schreibt Zertifikat, Schluessel und CA der Control Plane in Dateien,\n"
    "        damit nginx das Panel ueber HTTPS ausliefern kann.\n"
    "\n"
    "  marloxctl status\n"
    "        Zeigt Nodes, Subscriptions und Domains.\n"
    "\n"
    "  marloxctl wanderung <kennung>\n"
    "        Fuehrt eine Wanderung von Hand aus (Plan 010 Abschnitt 3). Notweg fuer\n"
    "        einen Node, den die Control Plane gerade nicht erreicht -- im\n"
    "        Normalfall laufen Wanderungen im Rollout. Ohne Kennung werden die\n"
    "        bekannten aufgezaehlt.\n"
    "\n"
    "  marloxctl logs aufraeumen\n"
    "        Entfernt die Protokolle, die logrotate nicht drehen kann: die von\n"
    "        WildFly selbst gedrehten Dateien und die Verzeichnisse geloeschter\n"
    "        Domains (Plan 032). Wird sonst von marlox-logs-aufraeumen.timer\n"
    "        aufgerufen; die Fristen stehen im Panel beim Node.\n";

// Each option takes two lines: two spaces, one dash, the name and the value type, then four
// spaces, a tab and the description. This is the layout of Go's flag package, and a tab turned
// into spaces would break an exact comparison.
inline constexpr char kUnlockUsage[] = "Usage of unlock:\n  -user string\n    \tBenutzername\n";
// Options stand in alphabetical order, so minutes comes before user although kUsage shows --user
// first. The default of 15 also appears in kUsage, so a change has to touch both.
inline constexpr char kEmergencyTokenUsage[] =
    "Usage of emergency-token:\n"
    "  -minutes int\n    \tGültigkeit in Minuten (default 15)\n"
    "  -user string\n    \tBenutzername\n";
// A string default stands in quotes ("web"), a number stands bare (60). The umlauts here are real
// UTF-8 letters, while kUsage spells them out ("fuer"), so the two spellings must not be aligned.
inline constexpr char kTokenUsage[] =
    "Usage of token:\n"
    "  -hostname string\n    \tHostname des Nodes\n"
    "  -minutes int\n    \tGültigkeit in Minuten (default 60)\n"
    "  -roles string\n    \tRollen, kommagetrennt: web,db,dns,mail,backup (default \"web\")\n";
// None of these options shows a default, and only -add lists the role names.
inline constexpr char kRoleUsage[] =
    "Usage of role:\n"
    "  -add string\n    \tRolle hinzufügen: web, db, dns, mail, backup\n"
    "  -hostname string\n    \tHostname des Nodes\n"
    "  -remove string\n    \tRolle entfernen\n";
// A switch takes no value, so no type word follows its name. The status entry in kUsage does not
// mention -json.
inline constexpr char kStatusUsage[] =
    "Usage of status:\n  -json\n    \tAusgabe als ein JSON-Dokument statt als Tabelle\n";
// The quoted default is the same path that kUsage shows after --out.
inline constexpr char kCertUsage[] =
    "Usage of cert:\n  -out string\n    \tZielverzeichnis (default \"/etc/marlox/panel\")\n";

}  // namespace marlox::testing
