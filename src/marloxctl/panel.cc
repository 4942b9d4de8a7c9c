#include "base/output.h"
#include "marloxctl/handlers.h"
#include "marloxctl/optionen.h"
#include "marloxctl/usage.h"

namespace marlox::cli {
namespace {

int panelCert(const CertOptionen&) {
  out::PrintErr("panel cert ist in dieser Fassung noch nicht gebaut\n");
  return 1;
}

}  // namespace

int panelCmd(const Args& args) {
  if (args.empty()) return UsageFehler();
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "cert") return panelCert(CertLesen(rest));
  return UsageFehler();
}

}  // namespace marlox::cli
