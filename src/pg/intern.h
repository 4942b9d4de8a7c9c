// What the files of the connection share and no caller needs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"

namespace marlox::pg {

/// The errors of a connection whose context ended: the deadline passed, or
/// the command was called off (a signal).
inline constexpr char kTimeout[] = "timeout expired";
inline constexpr char kCancelled[] = "context canceled";

/// A message of libpq without its trailing line feeds and spaces.
std::string Getrimmt(const char* msg);

/// What waiting on a connection's socket came to.
enum class Warten { kBereit, kAbgelaufen, kFehler };

/// Waits for `events` on `fd` until `ctx` ends or `ende` passes (then
/// kAbgelaufen; a negative `fd` is kFehler). It waits in short slices, so that
/// a cancellation flag is noticed as soon as the deadline. `revents` gets
/// what happened.
Warten SocketWarten(int fd, short events, std::optional<Clock::time_point> ende, const Context& ctx,
                    short* revents = nullptr);

/// The numeric addresses of host name `name`, looked up by the C library's
/// resolver but given up at `ende` or when `ctx` ends. The error is
/// "could not translate host name "<name>" to address: <why>", where the
/// reason is the resolver's or "timeout expired".
[[nodiscard]] Expected<std::vector<std::string>> Aufloesen(const std::string& name,
                                                           Clock::time_point ende,
                                                           const Context& ctx);

}  // namespace marlox::pg
