// What the files of the connection share and no caller needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lauf.h"
#include "nachladen/libpq.h"
#include "pg/pg.h"

namespace marlox::pg {

/// The errors of a connection whose run ended: the deadline passed, or
/// the command was called off (a signal).
inline constexpr char kTimeout[] = "timeout expired";
inline constexpr char kCancelled[] = "context canceled";

/// A message of libpq without its trailing line feeds and spaces.
std::string Trimmed(const char* msg);

/// The elements of a one-dimensional array as the server writes it: "{}",
/// or elements between braces separated by commas, each bare or in double
/// quotes with backslash escapes; a bare NULL is a NULL element (`had_null`
/// tells). Bounds other than the default ("[0:1]={...}") are skipped.
/// Anything else is no array (nullopt).
std::optional<std::vector<std::string>> ParseTextArray(std::string_view s, bool& had_null);

/// Owns an option array libpq hands out (its parser's result, its defaults).
struct OptionsFree {
  void operator()(PQconninfoOption* o) const { nachladen::Pq().PQconninfoFree(o); }
};
using OptionsPtr = std::unique_ptr<PQconninfoOption, OptionsFree>;

/// What waiting on a connection's socket came to.
enum class Wait { kReady, kExpired, kFailed };

/// Waits for `events` on `fd` until `lauf` ends or `end` passes (then
/// kExpired; a negative `fd` is kFailed). It waits in short slices, so that
/// a cancellation flag is noticed as soon as the deadline. `revents` gets
/// what happened.
Wait WaitSocket(int fd, short events, std::optional<Clock::time_point> end, const Lauf& lauf,
                short* revents = nullptr);

/// The numeric addresses of host name `name`, looked up by the C library's
/// resolver but given up at `end` or when `lauf` ends. The error is
/// "could not translate host name "<name>" to address: <why>", where the
/// reason is the resolver's or "timeout expired".
[[nodiscard]] Expected<std::vector<std::string>> Resolve(const std::string& name,
                                                         Clock::time_point end, const Lauf& lauf);

/// What a connection deaf to libpq's environment is opened with (see
/// OpenRules::ignore_environment): `options` as given, completed with
/// libpq's built-in default of each option that a variable could fill and
/// `options` leave open, and the variables that must then be removed: those
/// of the options that stay empty (PGPASSFILE aside), and those libpq reads
/// beyond its options (the old PGREQUIRESSL, the service file's places, and
/// the session settings PGDATESTYLE, PGTZ and PGGEQO that it sends as the
/// session starts).
struct Isolated {
  ConnOptions options;
  std::vector<std::string> unset;
};
[[nodiscard]] Isolated IsolateFromEnvironment(const ConnOptions& options,
                                              const std::vector<Keyword>& keywords);

// --- planning the attempts (plan.cc; pure)

/// One host of a connection's list: as written, or with an address of its own.
struct Target {
  std::string host, hostaddr, port;
  bool operator==(const Target&) const = default;
};

/// The attempts of a connection, before any is made.
struct AttemptPlan {
  /// What libpq alone can judge (a service file, host and address lists
  /// that do not pair up, no host at all) goes to it whole, as one attempt
  /// with the options as given; `targets` and `rounds` are empty then.
  bool whole = false;
  std::vector<Target> targets;
  /// The target_session_attrs of each round over the targets (libpq's
  /// prefer-standby is two rounds: "standby", then "any"; so is a preferred
  /// kind: that kind, then "any").
  std::vector<std::string> rounds;
  /// connect_timeout (at least 2 seconds), zero when none is given.
  Clock::duration per_attempt{};
  std::size_t Attempts() const { return whole ? 1 : targets.size() * rounds.size(); }
};

/// Plans from the options of the connection over libpq's defaults (its PG*
/// environment variables; empty ones count as unset); with `prefer`, the
/// kind that target_session_attrs names is only preferred (see OpenRules).
/// The error is a port that is not a number, in libpq's words.
[[nodiscard]] Expected<AttemptPlan> PlanAttempts(const ConnOptions& options,
                                                 const ConnOptions& defaults, bool prefer = false);

/// When an attempt begun at `now` gives up, with `left` attempts still to
/// make, this one counted: with `per_attempt` that long, never past the
/// command's end; without it, the command's time left divided by `left`, so
/// the last attempt gets all that is left. No command end: no limit but
/// `per_attempt`.
Clock::time_point AttemptEnd(Clock::time_point now, std::optional<Clock::time_point> command_end,
                             Clock::duration per_attempt, std::size_t left);

/// The options of one attempt: `options` with the host, address and port of
/// `t` and the round's target_session_attrs in place of the lists.
ConnOptions AttemptOptions(const ConnOptions& options, const Target& t, const std::string& round);

/// libpq's words for the host of a failed attempt ("connection to server at ... failed: ").
std::string AttemptLabel(const Target& t);

/// A host that names a Unix socket directory (looked up by nobody).
bool IsSocketPath(const std::string& host);

}  // namespace marlox::pg
