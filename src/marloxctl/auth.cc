#include "base/output.h"
#include "marloxctl/handlers.h"
#include "marloxctl/optionen.h"
#include "marloxctl/usage.h"

namespace marlox::cli {
namespace {

int emergencyToken(const EmergencyTokenOptionen&) {
  out::PrintErr("auth emergency-token ist in dieser Fassung noch nicht gebaut\n");
  return 1;
}

int unlock(const UnlockOptionen&) {
  out::PrintErr("auth unlock ist in dieser Fassung noch nicht gebaut\n");
  return 1;
}

}  // namespace

int authCmd(const Args& args) {
  if (args.empty()) return UsageFehler();
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "emergency-token") return emergencyToken(EmergencyTokenLesen(rest));
  if (args[0] == "unlock") return unlock(UnlockLesen(rest));
  return UsageFehler();
}

}  // namespace marlox::cli
