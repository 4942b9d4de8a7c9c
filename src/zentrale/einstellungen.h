// The Control Plane's settings: its environment file, overridden value by
// value by the process environment.
//
// Lookup rule for every setting: the process environment variable if it is
// set and not empty, else the key of the environment file if present and not
// empty, else the setting's default. Nothing is cached: each caller reads the
// file when it needs a setting (`EnvDateiLesen`).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace marlox::zentrale {

/// Where the environment file lies; tests point it elsewhere.
struct EinstellungenPfade {
  std::string env_datei = "/etc/marlox/control-plane.env";
};
EinstellungenPfade& einstellungenPfade();

using EnvDatei = std::map<std::string, std::string>;

/// Reads KEY=VALUE lines. Lines are trimmed; empty lines, lines beginning
/// with "#" and lines without "=" are skipped; the key is everything before
/// the first "=" (not trimmed further), the value everything after it without
/// its leading and trailing runs of double quotes; a later key wins. Reading
/// stops at the first line longer than 64 KiB. A missing or unreadable file
/// gives an empty map, never an error.
EnvDatei EnvDateiLesen(const std::string& path);

/// `EnvDateiLesen` of the configured path.
EnvDatei EnvDateiLesen();

/// The lookup rule with an explicit default.
std::string Einstellung(const EnvDatei& datei, std::string_view name, std::string_view standard);

/// The settings with their defaults.
inline constexpr std::string_view kStandardDbUrl = "jdbc:postgresql://localhost:5432/marlox";
inline constexpr std::string_view kStandardDbUser = "marlox";
std::string DbUrl(const EnvDatei& datei);       ///< MARLOX_DB_URL, as given (with any "jdbc:")
std::string DbUser(const EnvDatei& datei);      ///< MARLOX_DB_USER, default "marlox"
std::string DbPassword(const EnvDatei& datei);  ///< MARLOX_DB_PASSWORD, default empty
std::string SecretKey(const EnvDatei& datei);   ///< MARLOX_SECRET_KEY, default empty
/// MARLOX_RP_ID; its default is the local host name, which the caller passes.
std::string RpId(const EnvDatei& datei, std::string_view host_name);

}  // namespace marlox::zentrale
