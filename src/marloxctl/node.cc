#include "base/output.h"
#include "marloxctl/handlers.h"
#include "marloxctl/optionen.h"
#include "marloxctl/usage.h"

namespace marlox::cli {
namespace {

int nodeToken(const TokenOptionen&) {
  out::PrintErr("node token ist in dieser Fassung noch nicht gebaut\n");
  return 1;
}

int nodeRoleCmd(const RoleOptionen&) {
  out::PrintErr("node role ist in dieser Fassung noch nicht gebaut\n");
  return 1;
}

}  // namespace

int nodeCmd(const Args& args) {
  if (args.empty()) return UsageFehler();
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "token") return nodeToken(TokenLesen(rest));
  if (args[0] == "role") return nodeRoleCmd(RoleLesen(rest));
  return UsageFehler();
}

}  // namespace marlox::cli
