#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "base/files.h"
#include "base/paths.h"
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

namespace {

/// The mark, on disk before anything it stands for is done.
Status markeSetzen(const Pfade& p) {
  if (Status e = files::MkdirAll(p.offen, 0755); !e.ok()) {
    return Error::Wrap(p.offen + " ließ sich nicht anlegen: ", e.error());
  }
  const std::string marke = Marke(p);
  const files::Replacement neu[] = {{marke, "CrowdSec ist noch neu zu laden.\n", 0644}};
  if (Status e = files::ReplaceWhole(neu); !e.ok()) {
    return Error::Wrap(marke + " ließ sich nicht schreiben: ", e.error());
  }
  return Status::Ok();
}

Status markeEntfernen(const Pfade& p) {
  const std::string marke = Marke(p);
  if (::unlink(marke.c_str()) != 0 && errno != ENOENT) {
    return Error::Wrap(marke + " ließ sich nicht entfernen: ", Error::Sys("unlink", marke, errno));
  }
  // Should the removal not last, the next run only reloads once more.
  (void)files::SyncDir(p.offen);
  return Status::Ok();
}

}  // namespace

std::string Marke(const Pfade& p) { return paths::Join({p.offen, "W-007-crowdsec-kollektionen"}); }

Report KollektionenSicherstellen(const Pfade& p, const shell::Lauf& lauf) {
  Report r = lauf.Bericht();
  if (!Available()) {
    r.Line("CrowdSec ist auf diesem Node nicht eingerichtet. Es wurde nichts verändert.");
    return r;
  }
  Expected<std::vector<std::string>> installiert = Collections();
  if (!installiert) return Report{"", installiert.error()};
  const std::vector<std::string> fehlend = detail::fehlendeKollektionen(*installiert);
  struct stat st;
  const bool offen = ::lstat(Marke(p).c_str(), &st) == 0;
  if (lauf.abbruch.Da()) return r;
  if (fehlend.empty() && !offen) {
    r.Line("Alle Kollektionen sind eingerichtet. Es wurde nichts verändert.");
    return r;
  }
  if (fehlend.empty()) {
    r.Line("Ein früherer Lauf endete vor dem Neuladen; CrowdSec wird jetzt neu geladen.");
  } else if (!offen) {
    if (Status e = markeSetzen(p); !e.ok()) {
      r.error = e;
      return r;
    }
  }
  for (const std::string& name : fehlend) {
    // On a failure the rest waits for the next run; a half-set-up hub is not reloaded.
    if (!shell::Record(r, shell::Run(180s, "cscli", {"collections", "install", name}, lauf.abbruch),
                       "die CrowdSec-Kollektion " + name + " ließ sich nicht einrichten")) {
      return r;
    }
    r.Line("Eingerichtet: " + name);
  }
  if (!shell::Record(r, Reload(lauf.abbruch),
                     "CrowdSec ließ sich nach dem Einrichten nicht neu laden")) {
    return r;
  }
  r.Line("CrowdSec neu geladen.");
  if (Status e = markeEntfernen(p); !e.ok()) r.error = e;
  return r;
}

}  // namespace marlox::crowdsec
