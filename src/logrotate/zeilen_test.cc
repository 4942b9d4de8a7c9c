// Report lines stay one line each: a path holding a character that %q
// escapes is written quoted, in the cleanup and in the preview; every other
// path exactly as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logrotate/baum_test.h"
#include "logrotate/logrotate.h"
#include "logrotate/mitschrift_test.h"
#include "support/prozess.h"

namespace marlox::logrotate {
namespace {

namespace mt = marlox::testing;

// Runs one tree through the preview and then through the cleanup, and compares both reports with a
// single list of expected lines. The preview has to come first: it only notes, so the cleanup
// still finds the same tree, while the other order would leave the preview nothing to list. The
// lambda builds the expected report for either run, so a difference in quoting between the two
// cannot slip through.
TEST(ZeilenTest, PathsThatWouldBreakALineAreQuoted) {
  mt::TempDir t;
  const Baum b(t.path(), kJetzt);
  // The lone byte ff is not valid UTF-8 and gets escaped; c3 bc is the valid encoding of ü, so
  // that name must appear unquoted.
  for (const char* name : {"del\x7f", "esc\x1b[31m", "kaputt\xff", "m\xc3\xbcller.example",
                           "neu\nzeile", "zitat\"x"}) {
    b.Verzeichnis(std::string("logs/1/") + name);
  }
  // The README keeps this directory in place, so its quoted name is tested in a "bleibt" line
  // rather than a removal line.
  b.Datei("logs/1/fremd\tx/README", "x", 99 * kTag);
  b.Verzeichnis("logs/1/unter/a\rb");
  b.Verzeichnis("zustand/staging/s\n0");
  // s10 to s29 are 20 states; with the one above there are 21, one more than is kept. A line feed
  // sorts before "1", so "s\n0" is the one pruned.
  for (int i = 0; i < 20; ++i) b.Verzeichnis("zustand/staging/s" + std::to_string(10 + i));
  mt::WriteFile(t / "zustand/protokolle.json", R"({"aufbewahrung": {"keepDays": 30}})");
  const Pfade p{.ablage = t / "zustand/protokolle.json",
                .zustand = t / "zustand",
                .wildfly = t / "wildfly",
                .standardwurzel = t / "logs",
                .jetzt = [] { return Zeit(std::chrono::seconds(kJetzt)); }};
  const std::string w = t / "logs/1/";

  // The same paths in both runs, quoted alike; only the wording differs.
  const auto bericht = [&](bool vorschau) {
    const std::string weg = vorschau ? "  würde entfernt: " : "  entfernt: ";
    // Eight entries below logs/1 in byte order of their names: six empty directories go, two stay,
    // hence the "6 Datei(en)" in the summary.
    std::vector<std::string> zeilen = {
        "WildFly: keine Aufbewahrung eingestellt, nichts entfernt.",
        "Verwaiste Verzeichnisse: prüfe gegen 0 bekannte Verzeichnis(se).",
        weg + "\"" + w + "del\\x7f\" (0 B)",
        weg + "\"" + w + "esc\\x1b[31m\" (0 B)",
        "  \"" + w + "fremd\\tx\" bleibt: \"README\" stammt nicht von Marlox.",
        weg + "\"" + w + "kaputt\\xff\" (0 B)",
        weg + w + "müller.example (0 B)",
        weg + "\"" + w + "neu\\nzeile\" (0 B)",
        "  " + w + "unter bleibt: es liegt ein Unterverzeichnis darin (\"a\\rb\").",
        weg + "\"" + w + "zitat\\\"x\" (0 B)",
    };
    if (vorschau) {
      zeilen.push_back(
          "Staging und Rollback: würde alte Stände beschneiden (die letzten 20 bleiben).");
      // The preview names the state it would prune; the cleanup's report has no such line, so its
      // pruning is checked on disk at the end.
      zeilen.push_back("  würde beschnitten: \"" + t.path() + "/zustand/staging/s\\n0\"");
      zeilen.push_back("Zusammen: 6 Datei(en), 0 B würden frei werden.");
    } else {
      zeilen.push_back("Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben).");
      zeilen.push_back("Zusammen: 6 Datei(en), 0 B frei geworden.");
    }
    return zeilen;
  };
  NurVermerken vermerken;
  Mitschrift vorschau;
  Aufraeumen(p, Config{}, vermerken, vorschau.ziel());
  EXPECT_EQ(vorschau.zeilen, bericht(true));
  Wegnehmen wegnehmen;
  Mitschrift lauf;
  Aufraeumen(p, Config{}, wegnehmen, lauf.ziel());
  EXPECT_EQ(lauf.zeilen, bericht(false));
  EXPECT_FALSE(b.Da("logs/1/neu\nzeile"));
  EXPECT_FALSE(b.Da("zustand/staging/s\n0"));
}

}  // namespace
}  // namespace marlox::logrotate
