// The command handlers that `main` dispatches to. Each takes the arguments
// after its command word, writes all its own output and returns the exit
// status (0 done, 1 failed, 2 wrong invocation).
#pragma once

#include "marloxctl/flags.h"

namespace marlox::cli {

int authCmd(const Args& args);
int nodeCmd(const Args& args);
int panelCmd(const Args& args);
int statusCmd();
int wanderungCmd(const Args& args);
int logsCmd(const Args& args);

}  // namespace marlox::cli
