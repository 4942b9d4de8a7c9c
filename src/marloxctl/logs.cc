// `marloxctl logs aufraeumen`: reads the retention file and runs the cleanup.
// Without a readable retention file nothing is removed: its list of domain
// log directories still in use is what keeps them.
#include "base/output.h"
#include "logrotate/logrotate.h"
#include "marloxctl/handlers.h"

namespace marlox::cli {

int logsCmd(const Args& args) {
  if (args.empty() || args[0] != "aufraeumen") {
    out::PrintErr("Aufruf: marloxctl logs aufräumen\n");
    return 2;
  }
  const logrotate::Pfade p;
  logrotate::Config config;
  {
    // Only the settings are kept: the run reads the list of directories
    // still in use itself.
    auto ablage = logrotate::AblageLesen(p.ablage);
    if (!ablage) {
      out::PrintErr("Die Aufbewahrung ist nicht bekannt: " + p.ablage + " ist nicht lesbar -- " +
                    ablage.error().message() +
                    "\nEs wurde nichts entfernt. Die Datei entsteht beim nächsten Rollout, "
                    "sobald die Rotation eingeschaltet ist.\n");
      return 1;
    }
    config = std::move(ablage->Config);
  }
  out::Print(logrotate::Aufraeumen(p, config).Text());
  return 0;
}

}  // namespace marlox::cli
