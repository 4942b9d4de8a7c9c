// The Control Plane's settings: its environment file, overridden value by
// value by the process environment.
//
// Lookup rule for every setting: the process environment variable if it is
// set and not empty, else the key of the environment file if present and not
// empty, else the setting's default. A command looks its settings up once,
// before it connects (`EinstellungenLesen`), and hands each step what it
// needs; nothing is kept beyond the command.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace marlox::zentrale {

/// Where the Control Plane keeps its environment file.
inline constexpr char kEnvDatei[] = "/etc/marlox/control-plane.env";

using EnvDatei = std::map<std::string, std::string>;

/// Reads KEY=VALUE lines. Lines are trimmed; empty lines, lines beginning
/// with "#" and lines without "=" are skipped; the key is everything before
/// the first "=" (not trimmed further), the value everything after it without
/// its leading and trailing runs of double quotes; a later key wins. The
/// file is read line by line; reading stops at the first line longer than
/// 64 KiB. A missing or unreadable file, or anything but a regular file (a
/// FIFO, /dev/zero), gives an empty map, never an error.
EnvDatei EnvDateiLesen(const std::string& path);

/// The lookup rule with an explicit default.
std::string Einstellung(const EnvDatei& datei, std::string_view name, std::string_view standard);

inline constexpr std::string_view kStandardDbUrl = "jdbc:postgresql://localhost:5432/marlox";
inline constexpr std::string_view kStandardDbUser = "marlox";

/// The settings of one command, each looked up by the rule.
struct Einstellungen {
  std::string db_url{kStandardDbUrl};    ///< MARLOX_DB_URL, as given (with any "jdbc:")
  std::string db_user{kStandardDbUser};  ///< MARLOX_DB_USER
  std::string db_password;               ///< MARLOX_DB_PASSWORD, default empty
  std::string secret_key;                ///< MARLOX_SECRET_KEY, default empty
  std::string rp_id;                     ///< MARLOX_RP_ID, default the local host name
  /// The environment file they came from (named when the secret is missing).
  std::string datei{kEnvDatei};
};

/// The settings from the environment file at `datei` and the process
/// environment; the RP id's default is `host_name`.
Einstellungen EinstellungenLesen(const std::string& datei, std::string_view host_name);

}  // namespace marlox::zentrale
