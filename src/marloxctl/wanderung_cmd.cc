#include <signal.h>

#include "base/output.h"
#include "base/text.h"
#include "marloxctl/handlers.h"
#include "wanderung/wanderung.h"

namespace marlox::cli {

int wanderungCmd(const Args& args) {
  if (args.empty() || args[0] == "--help") {
    out::PrintErr("Aufruf: marloxctl wanderung <kennung>\nBekannt: " +
                  text::Join(wanderung::Alle(), ", ") + "\n");
    return 2;
  }
  // Before the lookup: "W-003-swapdatei --dry-run" must not run the step.
  if (args.size() > 1) return UnverstandenFehler(args[1]);
  // A reader that goes away must not cut a step between a change and its
  // check: a closed pipe is a failed write, the step runs to its end. The
  // outside programs get every signal at their default again (shell::Run).
  ::signal(SIGPIPE, SIG_IGN);
  const std::string& kennung = args[0];
  const auto b = wanderung::Beschreibung(kennung);
  if (b.Gefunden) {
    out::Print(kennung + ": " + b.Zweck + "\n");
    if (!b.Umkehrbar) out::Print("Achtung: dieser Schritt lässt sich nicht zurücknehmen.\n");
    out::Flush();  // the operator sees what runs before a long step starts
  }
  const Report r = wanderung::Ausfuehren(kennung);
  if (!r.text.empty()) out::Print(r.text);
  if (r.error.ok()) return 0;
  out::PrintErr(r.error.message() + "\n");
  return 1;
}

}  // namespace marlox::cli
