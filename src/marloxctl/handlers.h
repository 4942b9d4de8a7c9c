// The command handlers that `main` dispatches to. Each takes the arguments
// after its command word, writes all its own output and returns the exit
// status (0 done, 1 failed, 2 wrong invocation).
#pragma once

#include "marloxctl/flags.h"

namespace marlox::cli {

/// Returned by a handler in place of an exit status after it wrote why the
/// program must not go on at all (a failing random source, see
/// geheimnis.h): `main` then aborts.
inline constexpr int kSofortAbbrechen = -1;

int authCmd(const Args& args);
int nodeCmd(const Args& args);
int panelCmd(const Args& args);
int statusCmd(const Args& args);
int wanderungCmd(const Args& args);
/// `wanderung vorschau [<kennung>]`: what a step, or every step, would do; changes nothing.
int wanderungVorschau(const Args& args);
int logsCmd(const Args& args);

}  // namespace marlox::cli
