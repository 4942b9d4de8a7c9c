#include "zentrale/einstellungen.h"

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace marlox::zentrale {

EnvDatei EnvDateiLesen(const std::string& path) {
  EnvDatei result;
  const auto data = files::ReadFile(path);
  if (!data) return result;
  for (std::string_view line : text::ScanLines(*data).lines) {
    line = text::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    result[std::string(line.substr(0, eq))] = std::string(text::Trim(line.substr(eq + 1), '"'));
  }
  return result;
}

std::string Einstellung(const EnvDatei& datei, std::string_view name, std::string_view standard) {
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v != nullptr && *v != '\0') return v;
  if (const auto it = datei.find(key); it != datei.end() && !it->second.empty()) return it->second;
  return std::string(standard);
}

Einstellungen EinstellungenLesen(const std::string& datei, std::string_view host_name) {
  const EnvDatei werte = EnvDateiLesen(datei);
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
