#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "base/paths.h"
#include "crowdsec/crowdsec.h"
#include "crowdsec/intern.h"

namespace marlox::crowdsec {

using namespace std::chrono_literals;

namespace detail {

// Compares exact bytes, so a name in other letter case counts as missing. std::less<> lets the set
// be searched by string_view without building a string.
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

/// Whether the mark of an unfinished run is there. Only a regular file of
/// that name is the mark: anything else another hand put there would make
/// every run reload CrowdSec and then fail at the removal (a directory), or
/// have the step take away a link it never made.
[[nodiscard]] Expected<bool> markeDa(const std::string& marke) {
  struct stat st;
  if (::lstat(marke.c_str(), &st) != 0) {
    // Not there, or its directory is none: no earlier run left it.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(Error::Wrap(marke + " ließ sich nicht lesen: ", Error::Sys("lstat", marke, errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error(marke + " ist keine reguläre Datei"));
  return true;
}

}  // namespace

// The file name must stay the same between releases: a mark left under another name would not be
// found, and its reload would be skipped.
std::string Marke(const Pfade& p) { return paths::Join({p.offen, "W-007-crowdsec-kollektionen"}); }

plan::Plan KollektionenPlanen(const Pfade& p) {
  plan::Plan plan;
  if (!Available()) {
    plan.NichtAnwendbar(
        "CrowdSec ist auf diesem Node nicht eingerichtet. Es wurde nichts verändert.");
    return plan;
  }
  Expected<std::vector<std::string>> installiert = Collections();
  if (!installiert) {
    plan.Scheitern(installiert.error());
    return plan;
  }
  const std::vector<std::string> fehlend = detail::fehlendeKollektionen(*installiert);
  const std::string marke = Marke(p);
  const Expected<bool> offen = markeDa(marke);
  if (!offen) {
    plan.Scheitern(offen.error());
    return plan;
  }
  if (fehlend.empty() && !*offen) {
    plan.Zeile("Alle Kollektionen sind eingerichtet. Es wurde nichts verändert.");
    return plan;
  }
  if (fehlend.empty()) {
    plan.Zeile("Ein früherer Lauf endete vor dem Neuladen; CrowdSec wird jetzt neu geladen.");
  } else if (!*offen) {
    // On disk before the first install: a run killed after it is known by it.
    plan::Aktion& setzen =
        plan.Schreiben(marke, "CrowdSec ist noch neu zu laden.\n", std::nullopt, 0644);
    setzen.verzeichnis = p.offen;
    setzen.fehler = marke + " ließ sich nicht schreiben: ";
  }
  for (const std::string& name : fehlend) {
    // On a failure the rest waits for the next run; a half-set-up hub is not reloaded.
    plan::Aktion& install = plan.Ausfuehren("cscli", {"collections", "install", name}, 180s);
    install.fehler = "die CrowdSec-Kollektion " + name + " ließ sich nicht einrichten";
    install.zeile = "Eingerichtet: " + name;
  }
  plan::Aktion& neuladen = plan.Systemd({"reload-or-restart", "crowdsec"}, 60s);
  neuladen.fehler = "CrowdSec ließ sich nach dem Einrichten nicht neu laden";
  neuladen.zeile = "CrowdSec neu geladen.";
  plan::Aktion& weg = plan.Entfernen(marke);
  weg.fehler = marke + " ließ sich nicht entfernen: ";
  // Should the removal not last, the next run only reloads once more.
  weg.verzeichnis_flushen = p.offen;
  return plan;
}

Report KollektionenSicherstellen(const Pfade& p, const Lauf& lauf) {
  return plan::Ausfuehren(KollektionenPlanen(p), lauf);
}

}  // namespace marlox::crowdsec
