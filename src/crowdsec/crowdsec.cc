/*
 * Asks systemd whether CrowdSec is active and cscli which collections are installed;
 * `detail::namenLesen` turns cscli's JSON into names.
 */
#include "crowdsec/crowdsec.h"

#include <algorithm>
#include <chrono>

#include "crowdsec/intern.h"

namespace marlox::crowdsec {

using namespace std::chrono_literals;

bool Available() { return shell::Exists("cscli") && shell::IsActive("crowdsec"); }

[[nodiscard]] Expected<std::vector<std::string>> Collections() {
  const shell::Result r = shell::Run(30s, "cscli", {"collections", "list", "-o", "json"});
  // A failed call carries cscli's own output; an unreadable answer below carries the parser's
  // error instead.
  if (!r.OK()) return Fail("Die Kollektionen konnten nicht gelesen werden: " + r.Output());
  Expected<std::vector<std::string>> namen = detail::namenLesen(r.Stdout);
  if (!namen) return Fail(Error::Wrap("Die Antwort von cscli war nicht lesbar: ", namen.error()));
  // Callers get byte order whatever order cscli lists.
  std::sort(namen->begin(), namen->end());
  return namen;
}

}  // namespace marlox::crowdsec
