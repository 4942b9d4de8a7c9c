/*
 * Turns the lines of an os-release file into a map and picks the distribution's ID and codename
 * from it. Werte reads the file and hands its content to Zerlegen; an unreadable file looks to
 * callers like an empty one.
 */
#include "osrelease/osrelease.h"

#include "base/files.h"
#include "base/text.h"

namespace marlox::osrelease {

std::map<std::string, std::string> Zerlegen(std::string_view content) {
  std::map<std::string, std::string> values;
  for (std::string_view line : text::Split(content, '\n')) {
    line = text::TrimSpace(line);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values[std::string(line.substr(0, eq))] = std::string(text::Trim(line.substr(eq + 1), '"'));
  }
  return values;
}

std::map<std::string, std::string> Werte(const Pfade& p) {
  const Expected<std::string> content = files::ReadFile(p.os_release);
  if (!content) return {};
  return Zerlegen(*content);
}

std::pair<std::string, std::string> IDUndCodename(const Pfade& p) {
  std::map<std::string, std::string> v = Werte(p);
  // Indexing inserts an empty string for an absent key.
  return {v["ID"], v["VERSION_CODENAME"]};
}

}  // namespace marlox::osrelease
