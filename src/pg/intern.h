// What the files of the connection share and no caller needs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"

namespace marlox::pg {

/// A message of libpq without its trailing line feeds and spaces.
std::string Getrimmt(const char* msg);

/// The numeric addresses of host name `name`, looked up by the C library's
/// resolver but given up at `ende` or when `ctx` ends. The error is
/// "could not translate host name "<name>" to address: <why>", where the
/// reason is the resolver's or "timeout expired".
[[nodiscard]] Expected<std::vector<std::string>> Aufloesen(const std::string& name,
                                                           Clock::time_point ende,
                                                           const Context& ctx);

}  // namespace marlox::pg
