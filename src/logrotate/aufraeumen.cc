// The rules of the cleanup run: which of WildFly's rotated files, which
// orphaned domain log directories and which old staging and rollback states
// go. What goes is handed to the run's removal step (bericht.cc), so the
// cleanup and its preview judge alike.
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/paths.h"
#include "base/text.h"
#include "logrotate/intern.h"
#include "logrotate/logrotate.h"

namespace marlox::logrotate {
namespace {

using fileutil::Dir;
using fileutil::Entry;
using fileutil::Type;

RE2::Options byteweise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // file names are bytes
  return o;
}

// Built once at start; file names are matched as a whole.
const RE2 kWildflyMuster(R"(^(server|audit|gc|boot)\.log\.[0-9][0-9A-Za-z._-]*$)", byteweise());
const RE2 kDomainlogMuster(
    R"(^(access|error|php-error|php-slow|apache-access|apache-error|node-stdout|node-stderr)\.log(\.[0-9]+)?(\.gz)?$)",
    byteweise());

constexpr std::chrono::seconds kTag{86400};

/// A path or name as a report line shows it: quoted where it holds a
/// character that would break the line or reach the terminal raw.
std::string zeigbar(const std::string& pfad) { return text::QuoteIfNeeded(pfad); }

Zeit mtime(const struct stat& st) {
  return Zeit(std::chrono::duration_cast<Zeit::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

Bericht Aufraeumen(const Pfade& pfade, const Config& config, Entfernen& entfernen,
                   Bericht::Ziel ziel, const Lauf& lauf) {
  const Config c = config.Normalisiert();
  Bericht b(entfernen, std::move(ziel));
  detail::wildflyAufraeumen(b, c, pfade);
  detail::verwaisteAufraeumen(b, c, pfade);
  if (!pfade.zustand.empty()) {
    // The preview's heading stands before its list and claims nothing done;
    // the cleanup says what it did after doing it.
    if (b.Vorschau()) {
      b.sagen("Staging und Rollback: würde alte Stände beschneiden (die letzten 20 bleiben).");
    }
    {
      // The cleanup reports nothing while it prunes (the preview lists each
      // state): the line on the terminal has the time to itself.
      const ProgressTicker t(b.Vorschau() ? Progress{} : lauf.fortschritt(),
                             "alte Staging- und Rollback-Stände beschneiden");
      detail::staendeBeschneiden(b, pfade.zustand, kBehalteneStaende);
    }
    if (!b.Vorschau()) {
      b.sagen("Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben).");
    }
  }
  b.sagen(b.Schluss());
  return b;
}

namespace detail {

bool wildflyName(const std::string& name) { return RE2::PartialMatch(name, kWildflyMuster); }
bool domainlogName(const std::string& name) { return RE2::PartialMatch(name, kDomainlogMuster); }

void wildflyAufraeumen(Bericht& b, const Config& c, const Pfade& p) {
  if (c.WildflyKeepDays <= 0) {
    b.sagen("WildFly: keine Aufbewahrung eingestellt, nichts entfernt.");
    return;
  }
  const std::string& dir = p.wildfly;
  if (!existiert(dir)) {
    b.sagen(fmt::format("WildFly: auf diesem Node nicht eingerichtet ({} fehlt), nichts entfernt.",
                        zeigbar(dir)));
    return;
  }
  auto d = Dir::Open(dir);
  auto eintraege = d ? d->List() : Expected<std::vector<Entry>>(std::unexpected(d.error()));
  if (!eintraege) {
    b.sagen(fmt::format("WildFly: {} ist nicht lesbar -- {}", zeigbar(dir),
                        eintraege.error().message()));
    return;
  }
  const Zeit grenze = p.jetzt() - c.WildflyKeepDays * kTag;
  b.sagen(b.Vorschau()
              ? fmt::format("WildFly: würde gedrehte Protokolle älter als {} Tage entfernen.",
                            c.WildflyKeepDays)
              : fmt::format("WildFly: entferne gedrehte Protokolle älter als {} Tage.",
                            c.WildflyKeepDays));
  for (const Entry& e : *eintraege) {
    if (e.type == Type::kDir || !wildflyName(e.name)) continue;
    const std::string pfad = dir + "/" + e.name;
    auto st = d->Stat(e.name);
    if (!st || mtime(*st) > grenze) continue;
    const std::int64_t groesse = st->st_size;
    // Removed as a file: a directory swapped in under this name stays.
    if (Status err = b.Entfernung().Datei(*d, e.name); !err.ok()) {
      b.sagen(fmt::format("  nicht entfernt: {} -- {}", zeigbar(pfad), err.message()));
    } else {
      b.weg(pfad, groesse);
    }
  }
}

void verwaisteAufraeumen(Bericht& b, const Config& c, const Pfade& p) {
  const std::string& datei = p.ablage;
  auto ablage = AblageLesen(datei);
  if (!ablage) {
    b.sagen(fmt::format(
        "Verwaiste Verzeichnisse: {} ist nicht lesbar ({}) -- es wurde nichts entfernt.", datei,
        ablage.error().message()));
    return;
  }
  // The root comes from the panel. Relative, it would be taken from wherever
  // the run was started; "/" would make every directory two levels below the
  // system root a candidate and remove the empty ones (/run/sshd and the like).
  const std::string wurzel = c.Protokollwurzel(p.standardwurzel);
  if (!wurzel.starts_with('/') || paths::Clean(wurzel) == "/") {
    b.sagen(fmt::format(
        "Verwaiste Verzeichnisse: die Protokollwurzel {} ist kein absoluter Pfad unterhalb von / "
        "-- es wurde nichts entfernt.",
        text::Quote(wurzel)));
    return;
  }
  const Zeit grenze = p.jetzt() - c.KeepDays * kTag;
  b.sagen(fmt::format("Verwaiste Verzeichnisse: prüfe gegen {} bekannte Verzeichnis(se).",
                      ablage->Verzeichnisse.size()));
  const std::set<std::string> bekannt(ablage->Verzeichnisse.begin(), ablage->Verzeichnisse.end());

  // The candidates are the matches of root/*/*, in byte order of their paths.
  // Matches below one subscription directory share its path and a "/", so
  // taking the subscription directories in the order of path + "/" and each
  // one's entries in name order gives that order while only one listing of
  // candidates is held at a time.
  const std::string muster = paths::Join({wurzel, "*", "*"});
  if (!passt(muster, "")) return;
  // The subscription level is one nested part of root/*/* already.
  auto abos = glob(muster.substr(0, muster.size() - 2), 1);
  if (!abos) return;
  std::sort(abos->begin(), abos->end(),
            [](const std::string& x, const std::string& y) { return x + "/" < y + "/"; });
  for (const std::string& abo : *abos) {
    auto eltern = Dir::Open(abo);
    if (!eltern) continue;
    auto eintraege = eltern->List();
    if (!eintraege) continue;
    for (const Entry& e : *eintraege) {
      const std::string pfad = paths::Join({abo, e.name});
      if (bekannt.contains(pfad)) continue;
      bool link = false;
      if (e.type == Type::kLink) {
        auto st = eltern->Stat(e.name);
        if (!st || !S_ISDIR(st->st_mode)) continue;
        link = true;
      } else if (e.type != Type::kDir) {
        continue;
      }
      verwaistesVerzeichnis(*eltern, e.name, pfad, link, grenze, b);
    }
  }
}

void verwaistesVerzeichnis(const Dir& eltern, const std::string& name, const std::string& pfad,
                           bool link, Zeit grenze, Bericht& b) {
  auto d = link ? eltern.OpenFollow(name) : eltern.OpenNoFollow(name);
  auto eintraege = d ? d->List() : Expected<std::vector<Entry>>(std::unexpected(d.error()));
  if (!eintraege) {
    b.sagen(fmt::format("  {} ist nicht lesbar -- {}", zeigbar(pfad), eintraege.error().message()));
    return;
  }
  std::int64_t summe = 0;
  Zeit neueste = Zeit::min();
  for (const Entry& e : *eintraege) {
    if (e.type == Type::kDir) {
      b.sagen(fmt::format("  {} bleibt: es liegt ein Unterverzeichnis darin ({}).", zeigbar(pfad),
                          zeigbar(e.name)));
      return;
    }
    if (!domainlogName(e.name)) {
      b.sagen(fmt::format("  {} bleibt: {} stammt nicht von Marlox.", zeigbar(pfad),
                          text::Quote(e.name)));
      return;
    }
    auto st = d->Lstat(e.name);
    if (!st) return;
    summe += st->st_size;
    neueste = std::max(neueste, mtime(*st));
  }
  if (!eintraege->empty() && neueste > grenze) return;

  if (Status err = b.Entfernung().Verzeichnis(eltern, name, *d, *eintraege, link); !err.ok()) {
    b.sagen(fmt::format("  nicht entfernt: {} -- {}", zeigbar(pfad), err.message()));
  } else {
    b.weg(pfad, summe);
  }
}

void staendeBeschneiden(Bericht& b, const std::string& zustand, int behalten) {
  fileutil::PruneOld(zustand, behalten, [&b](const Dir& d, const std::string& name) {
    b.Entfernung().Stand(d, name);
    b.Beschnitten(d.PathOf(name));
  });
}

}  // namespace detail

}  // namespace marlox::logrotate
