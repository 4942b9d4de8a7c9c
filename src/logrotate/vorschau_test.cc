// The preview: the same run as the cleanup, with a removal step that only
// notes. Both run over copies of one tree; the preview must leave its copy
// exactly as it was and list exactly what the cleanup then removes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "logrotate/baum_test.h"
#include "logrotate/logrotate.h"
#include "logrotate/mitschrift_test.h"
#include "support/prozess.h"

namespace marlox::logrotate {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;
using std::chrono::seconds;

/// A node tree below `w`: WildFly directory, domain log root and state
/// directory, with every kind of entry the rules tell apart.
void Knotenbaum(const std::string& w) {
  const Baum b(w, kJetzt);
  b.Datei("wildfly/server.log.2026-12-01", std::string(100, 'x'), 7 * kTag);  // at the limit
  b.Datei("wildfly/server.log.1", "x", 7 * kTag - 1);
  b.Datei("wildfly/audit.log.5", std::string(2048, 'x'), 8 * kTag);
  b.Datei("wildfly/gc.log.0.current", "", 9 * kTag);
  b.Datei("wildfly/server.log", "live", 99 * kTag);
  b.Datei("wildfly/server.log.old", "x", 99 * kTag);
  b.Verzeichnis("wildfly/server.log.3");
  b.Alt("wildfly/server.log.3", 99 * kTag);
  b.Datei("wildfly/sub/server.log.4", "x", 99 * kTag);
  b.Datei("aussen/ziel", "0123456789", 30 * kTag);
  b.Link("../aussen/ziel", "wildfly/audit.log.7");
  b.Link("nirgends", "wildfly/boot.log.1");

  VerwaisterBaum(b);

  for (int i = 0; i < 25; ++i) {
    b.Datei("zustand/staging/s" + std::to_string(10 + i) + "/inhalt/state.json", "{}", kTag);
  }
  b.Datei("zustand/staging/a-notiz", "x", 99 * kTag);
  b.Link("s10", "zustand/staging/a-link");
  for (int i = 0; i < 22; ++i) b.Verzeichnis("zustand/rollback/r" + std::to_string(10 + i));
}

/// The retention file below `w`; the listed directories are named as seen from `sicht`.
void AblageSchreiben(const std::string& w, const std::string& sicht) {
  mt::WriteFile(w + "/zustand/protokolle.json",
                R"({"aufbewahrung": {"keepDays": 30, "wildflyKeepDays": 7},
                    "verzeichnisse": [")" +
                    sicht + R"(/logs/1/bekannt", ")" + sicht + R"(/logs/2/mitslash/", ""]})");
}

Pfade welt(const std::string& w) {
  return Pfade{.ablage = w + "/zustand/protokolle.json",
               .zustand = w + "/zustand",
               .wildfly = w + "/wildfly",
               .standardwurzel = w + "/logs",
               .jetzt = [] { return Zeit(seconds(kJetzt)); }};
}

/// Copies a tree with its times, modes and links as they are.
void Kopieren(const std::string& von, const std::string& nach) {
  ASSERT_EQ(std::system(("cp -a '" + von + "' '" + nach + "'").c_str()), 0);
}

/// The path after `kopf` in `zeile` without the " (size)" at its end.
std::string pfadIn(const std::string& zeile, const std::string& kopf, bool mit_groesse) {
  std::string p = zeile.substr(kopf.size());
  return mit_groesse ? p.substr(0, p.rfind(" (")) : p;
}

TEST(VorschauTest, PreviewListsExactlyWhatTheRunThenRemovesAndChangesNothing) {
  mt::TempDir t;
  const std::string vorlage = t / "vorlage", a = t / "a", b = t / "b";
  Knotenbaum(vorlage);
  Kopieren(vorlage, a);
  Kopieren(vorlage, b);
  AblageSchreiben(a, a);
  AblageSchreiben(b, b);
  const auto a_vorher = Aufnahme(a);
  const auto b_vorher = Aufnahme(b);

  auto ablage_a = AblageLesen(welt(a).ablage);
  auto ablage_b = AblageLesen(welt(b).ablage);
  ASSERT_TRUE(ablage_a.has_value() && ablage_b.has_value());
  NurVermerken vermerken;
  Wegnehmen wegnehmen;
  Mitschrift vorschau, lauf;
  const Bericht bv = Aufraeumen(welt(a), ablage_a->Config, vermerken, vorschau.ziel());
  const Bericht bl = Aufraeumen(welt(b), ablage_b->Config, wegnehmen, lauf.ziel());

  // The preview's copy is exactly as it was: no entry removed, added,
  // replaced, renamed, truncated or touched.
  EXPECT_EQ(Aufnahme(a), a_vorher);

  // Line for line the cleanup's report, with "würde" in the headings, the
  // removal lines and the summary, and the states it would prune listed
  // after its heading where the cleanup says what it pruned.
  std::vector<std::string> wie_lauf;
  std::set<std::string> wuerde_entfernt, wuerde_beschnitten;
  for (const std::string& z : vorschau.zeilen) {
    const std::string zb = Ersetzt(z, a, b);
    if (zb == "WildFly: würde gedrehte Protokolle älter als 7 Tage entfernen.") {
      wie_lauf.push_back("WildFly: entferne gedrehte Protokolle älter als 7 Tage.");
      continue;
    }
    if (zb == "Staging und Rollback: würde alte Stände beschneiden (die letzten 20 bleiben).") {
      wie_lauf.push_back("Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben).");
      continue;
    }
    if (zb.starts_with("  würde beschnitten: ")) {
      wuerde_beschnitten.insert(pfadIn(zb, "  würde beschnitten: ", false));
      continue;
    }
    if (zb.starts_with("  würde entfernt: ")) {
      wuerde_entfernt.insert(pfadIn(zb, "  würde entfernt: ", true));
      wie_lauf.push_back("  entfernt: " + zb.substr(std::string("  würde entfernt: ").size()));
      continue;
    }
    wie_lauf.push_back(Ersetzt(zb, "würden frei werden.", "frei geworden."));
  }
  EXPECT_EQ(wie_lauf, lauf.zeilen);
  EXPECT_EQ(bv.Anzahl(), bl.Anzahl());
  EXPECT_EQ(bv.Bytes(), bl.Bytes());
  EXPECT_EQ(vorschau.zeilen.back(),
            "Zusammen: 11 Datei(en), " + menschlich(bl.Bytes()) + " würden frei werden.");
  EXPECT_EQ(lauf.zeilen.back(),
            "Zusammen: 11 Datei(en), " + menschlich(bl.Bytes()) + " frei geworden.");

  // What the cleanup removed is exactly what the preview listed: every entry
  // gone from its copy lies at or below a listed path, and every listed path
  // is gone.
  std::set<std::string> entfernt;
  for (const std::string& z : lauf.zeilen) {
    if (z.starts_with("  entfernt: ")) entfernt.insert(pfadIn(z, "  entfernt: ", true));
  }
  EXPECT_EQ(entfernt, wuerde_entfernt);
  std::set<std::string> gelistet = wuerde_entfernt;
  gelistet.insert(wuerde_beschnitten.begin(), wuerde_beschnitten.end());
  const auto b_nachher = Aufnahme(b);
  std::set<std::string> weg;
  for (const auto& [rel, stand] : b_vorher) {
    if (!b_nachher.contains(rel)) weg.insert(b + "/" + rel);
  }
  std::set<std::string> erklaert;
  for (const std::string& w : weg) {
    for (const std::string& g : gelistet) {
      if (w == g || w.starts_with(g + "/")) erklaert.insert(w);
    }
  }
  EXPECT_EQ(erklaert, weg);
  for (const std::string& g : gelistet) EXPECT_TRUE(weg.contains(g)) << g;

  std::set<std::string> staende;
  for (int i = 0; i < 5; ++i) staende.insert(b + "/zustand/staging/s" + std::to_string(10 + i));
  for (int i = 0; i < 2; ++i) staende.insert(b + "/zustand/rollback/r" + std::to_string(10 + i));
  EXPECT_EQ(wuerde_beschnitten, staende);
  EXPECT_EQ(wuerde_entfernt, (std::set<std::string>{
                                 b + "/wildfly/audit.log.5", b + "/wildfly/audit.log.7",
                                 b + "/wildfly/gc.log.0.current",
                                 b + "/wildfly/server.log.2026-12-01", b + "/logs/.versteckt/alt2",
                                 b + "/logs/1-a/x", b + "/logs/1/alt", b + "/logs/1/leer",
                                 b + "/logs/2/innen", b + "/logs/2/link", b + "/logs/2/mitslash"}));
}

TEST(VorschauTest, TheSameLinesAtEveryEarlyEnd) {
  // The steps that end with one line say the same in both runs.
  mt::TempDir t;
  const Pfade p = welt(t.path());
  mt::WriteFile(p.ablage, R"({"aufbewahrung": {"wildflyKeepDays": 3, "keepDays": "x"}})");
  fs::create_directories(t / "logs/1/leer");
  for (const bool vorschau : {false, true}) {
    Wegnehmen wegnehmen;
    NurVermerken vermerken;
    Mitschrift m;
    Config c;
    c.WildflyKeepDays = 3;
    Aufraeumen(p, c, vorschau ? static_cast<Entfernen&>(vermerken) : wegnehmen, m.ziel());
    EXPECT_EQ(
        m.text(),
        "WildFly: auf diesem Node nicht eingerichtet (" + (t / "wildfly") +
            " fehlt), nichts entfernt.\n"
            "Verwaiste Verzeichnisse: " +
            p.ablage +
            " ist nicht lesbar (cannot decode string into \"aufbewahrung.keepDays\" "
            "(integer expected)) -- es wurde nichts entfernt.\n" +
            std::string(vorschau ? "Staging und Rollback: würde alte Stände beschneiden (die "
                                   "letzten 20 bleiben).\n"
                                   "Zusammen: 0 Datei(en), 0 B würden frei werden.\n"
                                 : "Alte Staging- und Rollback-Stände beschnitten (die letzten 20 "
                                   "bleiben).\n"
                                   "Zusammen: 0 Datei(en), 0 B frei geworden.\n"))
        << vorschau;
  }
}

TEST(VorschauTest, ReportWording) {
  Wegnehmen wegnehmen;
  NurVermerken vermerken;
  Mitschrift lauf, vorschau;
  Bericht bl(wegnehmen, lauf.ziel()), bv(vermerken, vorschau.ziel());
  for (Bericht* b : {&bl, &bv}) {
    b->weg("/x/a", 1536);
    b->weg("/x/b", 0);
    b->Beschnitten("/var/lib/marlox/staging/1");
    b->sagen(b->Schluss());
  }
  EXPECT_EQ(lauf.text(),
            "  entfernt: /x/a (1.5 KiB)\n"
            "  entfernt: /x/b (0 B)\n"
            "Zusammen: 2 Datei(en), 1.5 KiB frei geworden.\n");
  EXPECT_EQ(vorschau.text(),
            "  würde entfernt: /x/a (1.5 KiB)\n"
            "  würde entfernt: /x/b (0 B)\n"
            "  würde beschnitten: /var/lib/marlox/staging/1\n"
            "Zusammen: 2 Datei(en), 1.5 KiB würden frei werden.\n");
}

// Each line reaches its destination while the run is still going, before the
// next entry is even looked at: a removal step that looks at what has been
// reported each time it is called sees every earlier removal there.
class Zeuge final : public Entfernen {
 public:
  explicit Zeuge(const Mitschrift& m) : m_(m) {}
  bool Vorschau() const override { return false; }
  Status Datei(const fileutil::Dir& d, const std::string& name) override {
    pruefen();
    Status s = echt_.Datei(d, name);
    if (s.ok()) weg_.push_back(d.PathOf(name));
    return s;
  }
  Status Verzeichnis(const fileutil::Dir& eltern, const std::string& name, const fileutil::Dir& d,
                     const std::vector<fileutil::Entry>& inhalt, bool link) override {
    pruefen();
    Status s = echt_.Verzeichnis(eltern, name, d, inhalt, link);
    if (s.ok()) weg_.push_back(eltern.PathOf(name));
    return s;
  }
  void Stand(const fileutil::Dir& d, const std::string& name) override { echt_.Stand(d, name); }
  int geprueft = 0;

 private:
  void pruefen() {
    std::vector<std::string> berichtet;
    for (const std::string& z : m_.zeilen) {
      if (z.starts_with("  entfernt: ")) berichtet.push_back(pfadIn(z, "  entfernt: ", true));
    }
    EXPECT_EQ(berichtet, weg_);
    ++geprueft;
  }
  const Mitschrift& m_;
  Wegnehmen echt_;
  std::vector<std::string> weg_;
};

TEST(VorschauTest, EveryRemovalIsReportedBeforeTheNextBegins) {
  mt::TempDir t;
  Knotenbaum(t.path());
  AblageSchreiben(t.path(), t.path());
  Mitschrift m;
  Zeuge zeuge(m);
  auto ablage = AblageLesen(welt(t.path()).ablage);
  ASSERT_TRUE(ablage.has_value());
  Aufraeumen(welt(t.path()), ablage->Config, zeuge, m.ziel());
  EXPECT_EQ(zeuge.geprueft, 11);
}

}  // namespace
}  // namespace marlox::logrotate
