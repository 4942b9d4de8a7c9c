// The distribution's identification from /etc/os-release.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace marlox::osrelease {

/// Where the identification is read, handed in by the caller: the node's
/// own file as initial value, a test file in tests.
struct Pfade {
  std::string os_release = "/etc/os-release";
};

/// Key to value of the file; empty when it cannot be read. Never fails.
std::map<std::string, std::string> Werte(const Pfade& p);

/// Parses the content: per line trimmed, split at the first "=", the value
/// without leading and trailing double quotes; later keys win.
std::map<std::string, std::string> Zerlegen(std::string_view content);

/// The values of "ID" and "VERSION_CODENAME", each empty when absent.
std::pair<std::string, std::string> IDUndCodename(const Pfade& p);

}  // namespace marlox::osrelease
