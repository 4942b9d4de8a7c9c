// `marloxctl logs aufraeumen` and `marloxctl logs vorschau`: reads the
// retention file and runs the cleanup, or the same run that removes nothing.
// Without a readable retention file nothing is removed: its list of domain
// log directories still in use is what keeps them.
#include <signal.h>

#include <optional>

#include "base/lauf.h"
#include "base/output.h"
#include "logrotate/logrotate.h"
#include "marloxctl/anzeige.h"
#include "marloxctl/handlers.h"
#include "marloxctl/sperre.h"

namespace marlox::cli {

int logsCmd(const Args& args) {
  // "vorschau" is a first word of its own: an earlier version answers it with
  // the usage and status 2, where an option after "aufraeumen" would be
  // ignored and the run would remove.
  const bool vorschau = !args.empty() && args[0] == "vorschau";
  if (args.empty() || (args[0] != "aufraeumen" && !vorschau)) {
    out::PrintErr("Aufruf: marloxctl logs aufräumen\n");
    return 2;
  }
  if (args.size() > 1) return UnverstandenFehler(args[1]);
  // A reader that goes away (`| head -1`) must not stop a removal half-way:
  // a closed pipe is a failed write like a full disk, the run goes on to its
  // end, and the command then fails with the message of a failed write.
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<Knotensperre> sperre;
  if (!vorschau && !AlleinAufDemNode(sperre)) return 1;
  const logrotate::Pfade pfade;
  logrotate::Config config;
  {
    // Only the settings are kept: the run reads the list of directories
    // still in use itself.
    auto ablage = logrotate::AblageLesen(pfade.ablage);
    if (!ablage) {
      out::PrintErr("Die Aufbewahrung ist nicht bekannt: " + pfade.ablage +
                    " ist nicht lesbar -- " + ablage.error().message() +
                    "\nEs wurde nichts entfernt. Die Datei entsteht beim nächsten Rollout, "
                    "sobald die Rotation eingeschaltet ist.\n");
      return 1;
    }
    config = std::move(ablage->Config);
  }
  logrotate::Wegnehmen wegnehmen;
  logrotate::NurVermerken vermerken;
  logrotate::Entfernen& entfernen = vorschau ? static_cast<logrotate::Entfernen&>(vermerken)
                                             : static_cast<logrotate::Entfernen&>(wegnehmen);
  // Each line is written as soon as it is known, so the journal has every
  // removal at once, also of a run that is killed half-way. The pruning,
  // which may take long, is shown on the terminal while it runs.
  const Anzeige anzeige;
  logrotate::Aufraeumen(
      pfade, config, entfernen,
      [](std::string_view zeile) {
        out::Print(zeile);
        out::Print("\n");
        out::Flush();
      },
      Lauf(nullptr, Deadline(), {}, anzeige.Fortschritt()));
  return 0;
}

}  // namespace marlox::cli
