/*
 * Builds the tool's help text and answers a wrong call with it. UsageText puts a version line
 * before a fixed body; UsageFehler prints the result and supplies the status that main and the
 * node and panel handlers pass on. Version hands main the same constant, so the help and the
 * version command agree.
 */
#include "marloxctl/usage.h"

#include "base/output.h"
#include "marloxctl/version.h"

namespace marlox::cli {

std::string_view Version() { return kVersion; }

std::string UsageText() {
  // The 15 and 60 minutes and the output directory repeat defaults set in optionen.cc, so a change
  // there has to be made here too. The leading newline leaves a blank line below the version.
  static constexpr std::string_view kBody =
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
  std::string u = "marloxctl ";
  u.append(kVersion).push_back('\n');
  u.append(kBody);
  return u;
}

// Returns the status instead of exiting, so a handler can end with `return UsageFehler()` and
// leave the exit to main.
int UsageFehler() {
  out::PrintErr(UsageText());
  return 2;
}

}  // namespace marlox::cli
