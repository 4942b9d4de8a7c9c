#include "zentrale/einstellungen.h"

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace marlox::zentrale {

EinstellungenPfade& einstellungenPfade() {
  static EinstellungenPfade pfade;
  return pfade;
}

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

EnvDatei EnvDateiLesen() { return EnvDateiLesen(einstellungenPfade().env_datei); }

std::string Einstellung(const EnvDatei& datei, std::string_view name, std::string_view standard) {
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v != nullptr && *v != '\0') return v;
  if (const auto it = datei.find(key); it != datei.end() && !it->second.empty()) return it->second;
  return std::string(standard);
}

std::string DbUrl(const EnvDatei& datei) {
  return Einstellung(datei, "MARLOX_DB_URL", kStandardDbUrl);
}
std::string DbUser(const EnvDatei& datei) {
  return Einstellung(datei, "MARLOX_DB_USER", kStandardDbUser);
}
std::string DbPassword(const EnvDatei& datei) {
  return Einstellung(datei, "MARLOX_DB_PASSWORD", "");
}
std::string SecretKey(const EnvDatei& datei) { return Einstellung(datei, "MARLOX_SECRET_KEY", ""); }
std::string RpId(const EnvDatei& datei, std::string_view host_name) {
  return Einstellung(datei, "MARLOX_RP_ID", host_name);
}

}  // namespace marlox::zentrale
