#include <chrono>
#include <set>

#include "crowdsec/crowdsec.h"
#include "crowdsec/intern.h"

namespace marlox::crowdsec {

using namespace std::chrono_literals;

namespace detail {

std::vector<std::string> fehlendeKollektionen(const std::vector<std::string>& installiert) {
  const std::set<std::string, std::less<>> da(installiert.begin(), installiert.end());
  std::vector<std::string> fehlend;
  for (std::string_view name : kGewuenscht) {
    if (!da.contains(name)) fehlend.emplace_back(name);
  }
  return fehlend;
}

}  // namespace detail

Report KollektionenSicherstellen() {
  Report r;
  if (!Available()) {
    r.Line("CrowdSec ist auf diesem Node nicht eingerichtet. Es wurde nichts verändert.");
    return r;
  }
  Expected<std::vector<std::string>> installiert = Collections();
  if (!installiert) return Report{"", installiert.error()};
  const std::vector<std::string> fehlend = detail::fehlendeKollektionen(*installiert);
  if (fehlend.empty()) {
    r.Line("Alle Kollektionen sind eingerichtet. Es wurde nichts verändert.");
    return r;
  }
  for (const std::string& name : fehlend) {
    // On a failure the rest waits for the next run; a half-set-up hub is not reloaded.
    if (!shell::Record(r, shell::Run(180s, "cscli", {"collections", "install", name}),
                       "die CrowdSec-Kollektion " + name + " ließ sich nicht einrichten")) {
      return r;
    }
    r.Line("Eingerichtet: " + name);
  }
  if (!shell::Record(r, Reload(), "CrowdSec ließ sich nach dem Einrichten nicht neu laden")) {
    return r;
  }
  r.Line("CrowdSec neu geladen.");
  return r;
}

}  // namespace marlox::crowdsec
