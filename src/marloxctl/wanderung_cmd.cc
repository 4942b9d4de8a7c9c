// `marloxctl wanderung <kennung>`: runs one step by hand. Its report goes out
// as it happens, so the journal keeps what was done also of a run that is
// killed. SIGINT, SIGTERM and SIGHUP do not end the process: the step ends
// the program it runs, takes its failure path with the undo to the end, and
// the command ends with the report so far and 128 + signal.
#include <signal.h>

#include <optional>

#include "base/lauf.h"
#include "base/output.h"
#include "base/text.h"
#include "marloxctl/abbruch.h"
#include "marloxctl/anzeige.h"
#include "marloxctl/handlers.h"
#include "marloxctl/sperre.h"
#include "shell/shell.h"
#include "wanderung/wanderung.h"

namespace marlox::cli {

int wanderungCmd(const Args& args) {
  if (!args.empty() && args[0] == "vorschau")
    return wanderungVorschau({args.begin() + 1, args.end()});
  if (args.empty() || args[0] == "--help") {
    out::PrintErr("Aufruf: marloxctl wanderung <kennung>\nBekannt: " +
                  text::Join(wanderung::Alle(), ", ") + "\n");
    return 2;
  }
  // Before the lookup: "W-003-swapdatei --dry-run" must not run the step.
  if (args.size() > 1) return UnverstandenFehler(args[1]);
  AbbruchFangen();
  // A reader that goes away must not cut a step between a change and its
  // check: a closed pipe is a failed write, the step runs to its end. The
  // outside programs get every signal at their default again (shell::Run).
  ::signal(SIGPIPE, SIG_IGN);
  const std::string& kennung = args[0];
  const auto b = wanderung::Beschreibung(kennung);
  std::optional<Knotensperre> sperre;
  if (b.Aendert && !AlleinAufDemNode(sperre)) return 1;
  if (b.Gefunden) {
    out::Print(kennung + ": " + b.Zweck + "\n");
    if (!b.Umkehrbar) out::Print("Achtung: dieser Schritt lässt sich nicht zurücknehmen.\n");
    out::Flush();  // the operator sees what runs before a long step starts
  }
  const Anzeige anzeige;
  const Mitschrift mitschrift = [&anzeige](std::string_view s) {
    out::Print(s);
    out::Flush();
    anzeige.Ausgegeben(s);
  };
  // A program that takes its time is shown on the terminal while it runs.
  Report r = wanderung::Ausfuehren(
      kennung, Lauf(Abbruchflag(), Deadline(), mitschrift, anzeige.Fortschritt()));
  // What the step has not handed on yet (all of it, for a step that collects
  // its report and returns it whole).
  r.mitschrift = mitschrift;
  r.Weitergeben();
  switch (r.ausgang()) {
    case Ausgang::kErledigt:
      return 0;
    case Ausgang::kAbgebrochen:
      // The step's own error (the program it ran failed) would only repeat
      // what the report says; the signal is the reason.
      return AbbruchMelden().value_or(1);
    case Ausgang::kGescheitert:
      break;
  }
  out::PrintErr(r.error.message() + "\n");
  return 1;
}

}  // namespace marlox::cli
