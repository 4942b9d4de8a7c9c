// The option sets of the control-plane subcommands: names, kinds, defaults
// and help texts. Each `...Lesen` parses the arguments after the subcommand
// word; help and parse failures end the process (status 0 and 2).
#pragma once

#include <cstdint>
#include <string>

#include "marloxctl/flags.h"

namespace marlox::cli {

struct EmergencyTokenOptionen {
  std::string user;
  std::int64_t minutes = 0;
};
struct UnlockOptionen {
  std::string user;
};
struct TokenOptionen {
  std::string hostname;
  std::string roles;
  std::int64_t minutes = 0;
};
struct RoleOptionen {
  std::string hostname;
  std::string add;
  std::string remove;
};
struct CertOptionen {
  std::string out;
};
struct StatusOptionen {
  bool json = false;
};

/// The sets themselves, bound to the records (for the parser's own tests).
FlagSet EmergencyTokenSatz(EmergencyTokenOptionen& o);
FlagSet UnlockSatz(UnlockOptionen& o);
FlagSet TokenSatz(TokenOptionen& o);
FlagSet RoleSatz(RoleOptionen& o);
FlagSet CertSatz(CertOptionen& o);
FlagSet StatusSatz(StatusOptionen& o);

EmergencyTokenOptionen EmergencyTokenLesen(const Args& args);
UnlockOptionen UnlockLesen(const Args& args);
TokenOptionen TokenLesen(const Args& args);
CertOptionen CertLesen(const Args& args);
/// (Not `StatusLesen`: that is the report itself.)
StatusOptionen StatusOptionenLesen(const Args& args);

}  // namespace marlox::cli
