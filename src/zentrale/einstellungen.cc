#include "zentrale/einstellungen.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "base/files.h"
#include "base/text.h"

namespace marlox::zentrale {

namespace {

/// The pairs of the file, of the keys `behalten` takes: read line by line,
/// so that neither a file without end nor one of countless keys grows the
/// memory beyond those kept. Anything but a regular file is not read.
EnvDatei lesen(const std::string& path, const std::function<bool(std::string_view)>& behalten) {
  EnvDatei result;
  (void)files::ReadLines(path, [&](std::string_view line) {
    line = text::TrimSpace(line);
    if (line.empty() || line.front() == '#') return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || !behalten(line.substr(0, eq))) return;
    result[std::string(line.substr(0, eq))] = std::string(text::Trim(line.substr(eq + 1), '"'));
  });
  return result;
}

}  // namespace

EnvDatei EnvDateiLesen(const std::string& path) {
  return lesen(path, [](std::string_view) { return true; });
}

std::string Einstellung(const EnvDatei& datei, std::string_view name, std::string_view standard) {
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v != nullptr && *v != '\0') return v;
  if (const auto it = datei.find(key); it != datei.end() && !it->second.empty()) return it->second;
  return std::string(standard);
}

Einstellungen EinstellungenLesen(const std::string& datei, std::string_view host_name) {
  static constexpr std::string_view kNamen[] = {
      "MARLOX_DB_URL", "MARLOX_DB_USER", "MARLOX_DB_PASSWORD", "MARLOX_SECRET_KEY", "MARLOX_RP_ID"};
  const EnvDatei werte = lesen(datei, [](std::string_view key) {
    return std::find(std::begin(kNamen), std::end(kNamen), key) != std::end(kNamen);
  });
  Einstellungen e;
  e.db_url = Einstellung(werte, "MARLOX_DB_URL", kStandardDbUrl);
  e.db_user = Einstellung(werte, "MARLOX_DB_USER", kStandardDbUser);
  e.db_password = Einstellung(werte, "MARLOX_DB_PASSWORD", "");
  e.secret_key = Einstellung(werte, "MARLOX_SECRET_KEY", "");
  e.rp_id = Einstellung(werte, "MARLOX_RP_ID", host_name);
  e.datei = datei;
  return e;
}

}  // namespace marlox::zentrale
