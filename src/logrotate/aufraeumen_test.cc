/*
 * Runs the log cleanup against a temporary tree and compares the reported lines, the totals and
 * what is left on disk. The lower tests check size formatting, file-name rules and pattern
 * matching on plain strings. The fixture builds the tree, a fixed clock and a recorder for the
 * report; its tests either call one step with the shared report or start a whole run, which reads
 * the retention file itself. Ages are set in seconds back from the fixed clock, so the age limits
 * can be tested to the second.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "logrotate/baum_test.h"
#include "logrotate/intern.h"
#include "logrotate/logrotate.h"
#include "logrotate/mitschrift_test.h"
#include "support/prozess.h"

namespace marlox::logrotate {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;
using std::chrono::seconds;

// The unit is chosen from the raw count before rounding, so the last value below a threshold keeps
// the smaller unit: 1048575 / 1024 is about 1023.999 and prints as 1024.0 KiB. A negative count
// falls into the first branch, n < 1024, and prints as plain bytes.
TEST(MenschlichTest, Thresholds) {
  const std::pair<std::int64_t, const char*> faelle[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.0 GiB"},
      {5905580032, "5.5 GiB"},
      {1280, "1.2 KiB"},  // an exact half rounds to even, as printf does
      {-1, "-1 B"},
  };
  for (const auto& [n, text] : faelle) EXPECT_EQ(menschlich(n), text) << n;
}

// These two name rules decide what the cleanup may touch, so the refused names matter as much as
// the accepted ones.
TEST(MusterTest, WildflyAndDomainLogNames) {
  for (const char* n : {"server.log.1", "audit.log.2026-12-01", "gc.log.0.current",
                        "boot.log.9x_Y-z", "server.log.1.gz"}) {
    EXPECT_TRUE(detail::wildflyName(n)) << n;
  }
  // The live log without a suffix must be refused, and the whole name has to fit: a prefix, a
  // trailing space or newline, a slash or a non-ASCII byte at the end each spoil it.
  for (const char* n : {"server.log", "server.log.", "server.log.old", "Server.log.1",
                        "xserver.log.1", "server.log.1 ", "server.log.1\n", "server.log.1/x",
                        "access.log.1", "server.log.1\xc3\xa4"}) {
    EXPECT_FALSE(detail::wildflyName(n)) << n;
  }
  // Unlike the WildFly rule, this one accepts the live log too, because an orphaned directory is
  // removed as a whole.
  for (const char* n :
       {"access.log", "error.log.1", "php-error.log.2.gz", "php-slow.log.gz", "apache-access.log",
        "apache-error.log.10", "node-stdout.log", "node-stderr.log.3.gz"}) {
    EXPECT_TRUE(detail::domainlogName(n)) << n;
  }
  // The order of the suffixes counts: a number may stand before "gz" but not after it, and "gz"
  // may stand only once.
  for (const char* n : {"access.log.gz.1", "README", "access.log.", "access.log.1a", "access.logs",
                        "node.log", "access.log.gz.gz", "access.log\n", ".access.log"}) {
    EXPECT_FALSE(detail::domainlogName(n)) << n;
  }
}

// A result without a value means a malformed pattern, which is different from a well-formed
// pattern that does not match.
TEST(MusterTest, PasstFollowsFileNamePatternRules) {
  struct Fall {
    const char* muster;
    const char* name;
    bool passt;
  };
  // A star also matches a leading dot but stops at a slash. The question mark takes one code
  // point, so the two bytes c3 a4 count as one character. A backslash makes the next character
  // literal, inside a class as well.
  const Fall faelle[] = {
      {"*", ".versteckt", true}, {"*", "a/b", false},      {"a*b", "axxb", true},
      {"a*b", "axxbc", false},   {"?", "\xc3\xa4", true},  {"?", "/", false},
      {"[a-c]x", "bx", true},    {"[^a-c]x", "bx", false}, {"[\\]]", "]", true},
      {"\\*", "*", true},        {"\\*", "x", false},      {"/a/*/*", "/a/b/c", true},
      {"/a/*/*", "/a/b", false},
  };
  for (const Fall& f : faelle) {
    auto ok = detail::passt(f.muster, f.name);
    ASSERT_TRUE(ok.has_value()) << f.muster;
    EXPECT_EQ(*ok, f.passt) << f.muster << " " << f.name;
  }
  // Malformed, also where the name has stopped matching already.
  for (const char* m : {"[", "a[", "x*[", "\\", "[]", "[a-]", "[-a]", "a/[b"}) {
    // For "x*[" the chunk "x" already fails against "zzz", yet passt still scans the rest and
    // finds the open class. In "[]" the bracket comes before any class member, so it does not
    // close the class and is a syntax error.
    EXPECT_FALSE(detail::passt(m, "zzz").has_value()) << m;
  }
}

// Tests of a single step report through b; tests of a whole run hand wegnehmen and m.ziel() to
// Aufraeumen, so b stays out of those.
class AufraeumenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p.ablage = t / "zustand/protokolle.json";
    p.zustand = t / "zustand";
    p.wildfly = t / "wildfly";
    p.standardwurzel = t / "logs";
    // The clock reads the member each time it is called instead of keeping a copy of its value.
    p.jetzt = [this] { return jetzt; };
  }

  // Writes the retention file. With "{}" it is readable but lists no directory, so every candidate
  // counts as unknown.
  void ablage(const std::string& json) { mt::WriteFile(p.ablage, json); }

  static constexpr std::int64_t kJetzt = 1'800'000'000;
  mt::TempDir t;
  // Members are initialised in the order of declaration: t must come before baum, which takes its
  // path, and wegnehmen and m before b, which is built from both.
  Baum baum{t.path(), kJetzt};
  Zeit jetzt{seconds(kJetzt)};
  Pfade p;  ///< the run's world, all inside t
  Wegnehmen wegnehmen;
  Mitschrift m;  ///< what the run reports
  Bericht b{wegnehmen, m.ziel()};
};

/// Makes a directory immutable for the scope, so removals in it fail.
class Unveraenderlich {
 public:
  // The path goes to a shell in single quotes, so it must not contain one itself.
  explicit Unveraenderlich(std::string p) : p_(std::move(p)) {
    // Setting the attribute needs privileges and a file system that supports it. On failure ok()
    // is false and the test has to skip.
    ok_ = std::system(("chattr +i '" + p_ + "' 2>/dev/null").c_str()) == 0;
  }
  ~Unveraenderlich() {
    // Only an attribute that was really set is cleared again. Without this the directory would
    // stay immutable and could not be deleted after the test.
    if (ok_) [[maybe_unused]]
      int rc = std::system(("chattr -i '" + p_ + "'").c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string p_;
  bool ok_;
};

// Age alone is not enough: a file goes only if its name fits, it lies directly in the directory
// and it has reached the limit. Seven days to the second is old enough, one second less is not.
TEST_F(AufraeumenTest, WildflyRemovesOldRotatedFilesOnly) {
  mt::WriteFile(t / "aussen/ziel", "0123456789");
  baum.Alt("aussen/ziel", 30 * kTag);
  baum.Datei("wildfly/server.log.2026-12-01", std::string(100, 'x'),
             7 * kTag);  // exactly the limit
  baum.Datei("wildfly/server.log.1", "x", 7 * kTag - 1);
  baum.Datei("wildfly/audit.log.5", std::string(2048, 'x'), 8 * kTag);
  baum.Datei("wildfly/gc.log.0.current", "", 9 * kTag);
  baum.Datei("wildfly/server.log", "live", 99 * kTag);
  baum.Datei("wildfly/server.log.old", "x", 99 * kTag);
  baum.Datei("wildfly/server.log.1\n", "x", 99 * kTag);
  fs::create_directories(t / "wildfly/server.log.3");
  baum.Alt("wildfly/server.log.3", 99 * kTag);
  baum.Datei("wildfly/sub/server.log.4", "x", 99 * kTag);
  // The link is reported with the 10 bytes of its target, not with the length of its own text.
  baum.Link(t / "aussen/ziel", "wildfly/audit.log.7");
  baum.Link("nirgends", "wildfly/boot.log.1");  // its status cannot be read: skipped without a line

  Config c;
  c.WildflyKeepDays = 7;
  detail::wildflyAufraeumen(b, c, p);
  const std::string w = t / "wildfly";
  EXPECT_EQ(m.zeilen, (std::vector<std::string>{
                          "WildFly: entferne gedrehte Protokolle älter als 7 Tage.",
                          "  entfernt: " + w + "/audit.log.5 (2.0 KiB)",
                          "  entfernt: " + w + "/audit.log.7 (10 B)",
                          "  entfernt: " + w + "/gc.log.0.current (0 B)",
                          "  entfernt: " + w + "/server.log.2026-12-01 (100 B)",
                      }));
  EXPECT_EQ(b.Anzahl(), 4);
  // 2048 + 10 + 0 + 100 bytes, in the order of the lines above.
  EXPECT_EQ(b.Bytes(), 2158);
  for (const char* rest : {"server.log.1", "server.log", "server.log.old", "server.log.1\n",
                           "server.log.3", "sub/server.log.4", "boot.log.1"}) {
    EXPECT_TRUE(baum.Da("wildfly/" + std::string(rest))) << rest;
  }
  EXPECT_FALSE(baum.Da("wildfly/audit.log.7"));
  EXPECT_EQ(mt::ReadFile(t / "aussen/ziel"), "0123456789");  // only the link went
}

// Three reasons to stop, each with exactly one line: no retention set, directory missing, and a
// path that cannot be opened as a directory. The report is emptied between the calls because b
// keeps writing to the same recorder.
TEST_F(AufraeumenTest, WildflyStepStopsWithOneLine) {
  Config c;
  detail::wildflyAufraeumen(b, c, p);
  EXPECT_EQ(m.zeilen,
            std::vector<std::string>{"WildFly: keine Aufbewahrung eingestellt, nichts entfernt."});

  c.WildflyKeepDays = 3;
  m.zeilen.clear();
  detail::wildflyAufraeumen(b, c, p);
  EXPECT_EQ(m.zeilen, std::vector<std::string>{"WildFly: auf diesem Node nicht eingerichtet (" +
                                               (t / "wildfly") + " fehlt), nichts entfernt."});

  // A regular file in the directory's place: the path exists, so the answer is the error from
  // opening it and not "nicht eingerichtet".
  mt::WriteFile(t / "wildfly", "kein Verzeichnis");
  m.zeilen.clear();
  detail::wildflyAufraeumen(b, c, p);
  EXPECT_EQ(m.zeilen,
            std::vector<std::string>{"WildFly: " + (t / "wildfly") + " ist nicht lesbar -- open " +
                                     (t / "wildfly") + ": not a directory"});
}

/// Another cleanup at the same time: each entry goes just before this run
/// removes it.
class ZuvorWeg final : public Entfernen {
 public:
  // A real removal, not a preview, so the report says "entfernt".
  bool Vorschau() const override { return false; }
  // The entry is already gone when the real step runs, which must still return success for the
  // file to be counted.
  Status Datei(const fileutil::Dir& d, const std::string& name) override {
    fs::remove(d.PathOf(name));
    return echt_.Datei(d, name);
  }
  Status Verzeichnis(const fileutil::Dir& eltern, const std::string& name, const fileutil::Dir& d,
                     const std::vector<fileutil::Entry>& inhalt, bool link) override {
    // The directory goes with all its files, so the real step meets missing entries twice: for
    // each judged file, read through the still open d, and then for the directory itself.
    fs::remove_all(eltern.PathOf(name));
    return echt_.Verzeichnis(eltern, name, d, inhalt, link);
  }
  void Stand(const fileutil::Dir& d, const std::string& name) override {
    fs::remove_all(d.PathOf(name));
    echt_.Stand(d, name);
  }

 private:
  Wegnehmen echt_;
};

// The size comes from the judgement before the removal, so 1 + 2 + 0 bytes are reported although
// this run found nothing left to delete. A directory counts as one in the total, whatever it
// holds.
TEST_F(AufraeumenTest, WhatAnotherHandRemovedMeanwhileCountsAsRemoved) {
  baum.Datei("wildfly/server.log.1", "x", 9 * kTag);
  baum.Datei("logs/1/a/access.log", "yy", 99 * kTag);
  // The empty directory is given no age, yet it is removed.
  fs::create_directories(t / "logs/1/leer");
  ablage("{}");
  Config c;
  c.WildflyKeepDays = 1;
  ZuvorWeg zuvor;
  Aufraeumen(p, c, zuvor, m.ziel());
  EXPECT_EQ(m.text(),
            "WildFly: entferne gedrehte Protokolle älter als 1 Tage.\n"
            "  entfernt: " +
                (t / "wildfly/server.log.1") +
                " (1 B)\n"
                "Verwaiste Verzeichnisse: prüfe gegen 0 bekannte Verzeichnis(se).\n"
                "  entfernt: " +
                (t / "logs/1/a") +
                " (2 B)\n"
                "  entfernt: " +
                (t / "logs/1/leer") +
                " (0 B)\n"
                "Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben).\n"
                "Zusammen: 3 Datei(en), 3 B frei geworden.\n");
}

// One failure in each of the three steps; none of them may stop the entries or steps after it.
TEST_F(AufraeumenTest, FailedRemovalsAreReportedAndTheRunGoesOn) {
  baum.Datei("wildfly/server.log.1", "x", 9 * kTag);
  baum.Datei("logs/1/a/access.log", "x", 99 * kTag);
  baum.Datei("logs/1/b/access.log", "yy", 99 * kTag);
  ablage("{}");
  // One state more than the 20 that are kept, so s10 is due. Starting at 10 gives each name two
  // digits, which makes the order by name the order by number.
  for (int i = 0; i < 21; ++i) {
    fs::create_directories(t / ("zustand/staging/s" + std::to_string(10 + i)));
  }
  // An immutable directory refuses to lose its entries. In logs/1/a the first file already fails,
  // so that error is reported and the directory itself is never tried. The guards are destroyed
  // before the fixture, also when the test skips.
  Unveraenderlich w(t / "wildfly"), a(t / "logs/1/a"), s(t / "zustand/staging");
  if (!w.ok() || !a.ok() || !s.ok()) GTEST_SKIP() << "chattr +i is not available here";
  Config c;
  c.WildflyKeepDays = 1;
  Aufraeumen(p, c, wegnehmen, m.ziel());
  // Failed removals do not enter the total, which holds only the 2 bytes of logs/1/b. The state
  // that could not be pruned leaves no line, because that step drops the error.
  EXPECT_EQ(m.text(),
            "WildFly: entferne gedrehte Protokolle älter als 1 Tage.\n"
            "  nicht entfernt: " +
                (t / "wildfly/server.log.1") + " -- remove " + (t / "wildfly/server.log.1") +
                ": operation not permitted\n"
                "Verwaiste Verzeichnisse: prüfe gegen 0 bekannte Verzeichnis(se).\n"
                "  nicht entfernt: " +
                (t / "logs/1/a") + " -- remove " + (t / "logs/1/a/access.log") +
                ": operation not permitted\n"
                "  entfernt: " +
                (t / "logs/1/b") +
                " (2 B)\n"
                "Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben).\n"
                "Zusammen: 1 Datei(en), 2 B frei geworden.\n");
  EXPECT_TRUE(baum.Da("zustand/staging/s10"));
  EXPECT_TRUE(baum.Da("wildfly/server.log.1"));
  EXPECT_TRUE(baum.Da("logs/1/a/access.log"));
}

// The order is that of the whole path, not of level after level: "1-a/x" comes before "1/alt"
// because "-" sorts before "/", although the name "1" sorts before "1-a".
TEST_F(AufraeumenTest, OrphanedDirectoriesAreJudgedInPathOrder) {
  const std::string r = t / "logs";
  VerwaisterBaum(baum);
  // Listed paths are compared as they are written. The entry with the slash at its end therefore
  // does not protect logs/2/mitslash, which appears below as removed.
  ablage(R"({"aufbewahrung": {"keepDays": 30}, "verzeichnisse": [")" + r + R"(/1/bekannt", ")" + r +
         R"(/2/mitslash/", ""]})");
  for (int i = 0; i < 21; ++i)
    fs::create_directories(t / ("zustand/staging/s" + std::to_string(10 + i)));

  // The config comes from the same file that the run then reads again for the known directories.
  auto a = AblageLesen(p.ablage);
  ASSERT_TRUE(a.has_value());
  Aufraeumen(p, a->Config, wegnehmen, m.ziel());
  // The "@" stands for the log root. The first foreign entry by name is the reason given:
  // logs/1/unter2 holds "README" and "x", and "README" sorts first. The link logs/2/link counts
  // the 5 bytes behind it, while logs/2/innen counts its inner link by its own length, 22 + 3 =
  // 25. The total is 2 + 0 + 60 + 0 + 25 + 5 + 4 = 96.
  EXPECT_EQ(m.text(), Ersetzt(R"(WildFly: keine Aufbewahrung eingestellt, nichts entfernt.
Verwaiste Verzeichnisse: prüfe gegen 3 bekannte Verzeichnis(se).
  entfernt: @/.versteckt/alt2 (2 B)
  entfernt: @/1-a/x (0 B)
  entfernt: @/1/alt (60 B)
  @/1/gz bleibt: "access.log.gz.1" stammt nicht von Marlox.
  @/1/komisch bleibt: "acc\"ess\n" stammt nicht von Marlox.
  entfernt: @/1/leer (0 B)
  @/1/readme bleibt: "README" stammt nicht von Marlox.
  @/1/unter bleibt: es liegt ein Unterverzeichnis darin (a).
  @/1/unter2 bleibt: "README" stammt nicht von Marlox.
  entfernt: @/2/innen (25 B)
  entfernt: @/2/link (5 B)
  entfernt: @/2/mitslash (4 B)
Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben).
Zusammen: 7 Datei(en), 96 B frei geworden.
)",
                              "@", r));
  // Plain files on the first or second level, logs/3 and logs/2/datei.txt, are no candidates and
  // get no line either.
  for (const char* bleibt :
       {"logs/1/frisch/access.log", "logs/1/readme/access.log", "logs/1/gz", "logs/1/unter/a",
        "logs/1/unter2/x", "logs/1/komisch", "logs/1/bekannt/access.log", "logs/2/datei.txt",
        "logs/3", "zustand/staging/s11", "zustand/protokolle.json"}) {
    EXPECT_TRUE(baum.Da(bleibt)) << bleibt;
  }
  for (const char* weg : {"logs/1/alt", "logs/1/leer", "logs/2/mitslash", "logs/2/link",
                          "logs/2/innen", "logs/1-a/x", "zustand/staging/s10"}) {
    EXPECT_FALSE(baum.Da(weg)) << weg;
  }
  // Both links are gone, but what they pointed to is untouched.
  EXPECT_EQ(mt::ReadFile(t / "aussen/logs/access.log"), "12345");
  EXPECT_EQ(mt::ReadFile(t / "aussen/geheim"), "geheim");
}

// A directory goes only when its newest file has reached the limit. In logs/1/jung one file is 20
// days old, but the other lacks one second to 10 days and so keeps both, without a line.
TEST_F(AufraeumenTest, TheNewestFileDecidesAtTheAgeLimit) {
  baum.Datei("logs/1/genau/access.log", "x", 10 * kTag);
  baum.Datei("logs/1/jung/access.log", "x", 20 * kTag);
  baum.Datei("logs/1/jung/access.log.1", "x", 10 * kTag - 1);
  ablage("{}");
  Config c;
  c.KeepDays = 10;
  // The step is called directly here, so the test normalises the config itself.
  detail::verwaisteAufraeumen(b, c.Normalisiert(), p);
  EXPECT_EQ(m.zeilen, (std::vector<std::string>{
                          "Verwaiste Verzeichnisse: prüfe gegen 0 bekannte Verzeichnis(se).",
                          "  entfernt: " + (t / "logs/1/genau") + " (1 B)"}));
  EXPECT_TRUE(baum.Da("logs/1/jung/access.log"));
}

// The root becomes part of a pattern, so its special characters act as such. The literal directory
// "lo[g]s" exists beside "logs" to show that it is never the one matched.
TEST_F(AufraeumenTest, RootIsCleanedAndMayHoldPatternCharacters) {
  ablage("{}");
  struct Fall {
    std::string wurzel;
    bool entfernt;
  };
  const Fall faelle[] = {
      {t.path() + "//logs/", true},
      {t / "l?gs", true},
      {t / "lo[g]s", true},  // "[g]" is a class: the directory "logs" is meant
      {t / "lo[", false},    // malformed: the step ends without a line
  };
  for (const Fall& f : faelle) {
    // Both trees are made anew in each round, since a round that succeeds removes logs/1/a.
    baum.Datei("lo[g]s/1/a/access.log", "x", 99 * kTag);
    baum.Datei("logs/1/a/access.log", "x", 99 * kTag);
    Config c;
    c.LogWurzel = f.wurzel;
    m.zeilen.clear();
    detail::verwaisteAufraeumen(b, c.Normalisiert(), p);
    std::vector<std::string> zeilen = {
        "Verwaiste Verzeichnisse: prüfe gegen 0 bekannte Verzeichnis(se)."};
    if (f.entfernt) zeilen.push_back("  entfernt: " + (t / "logs/1/a") + " (1 B)");
    EXPECT_EQ(m.zeilen, zeilen) << f.wurzel;
    EXPECT_TRUE(baum.Da("lo[g]s/1/a/access.log"));
  }
}

// A root of "/" would make every directory two levels below the system root
// a candidate. The step runs in a child process whose root is the test
// directory, so even a wrong judgement could only reach the test's own tree.
TEST_F(AufraeumenTest, RootThatIsNotAbsoluteOrIsTheSystemRootIsRefused) {
  // The refusal quotes the root as it was configured, not in its shortened form, so "/x/../"
  // appears unchanged although it means "/".
  const auto abgelehnt = [](const std::string& w) {
    return "Verwaiste Verzeichnisse: die Protokollwurzel " + text::Quote(w) +
           " ist kein absoluter Pfad unterhalb von / -- es wurde nichts entfernt.\n";
  };
  const std::string geprueft = "Verwaiste Verzeichnisse: prüfe gegen 0 bekannte Verzeichnis(se).\n";
  struct Fall {
    std::string wurzel;
    std::string mitte;  ///< the orphan step's lines
  };
  const Fall faelle[] = {
      {"/", abgelehnt("/")},
      {"//", abgelehnt("//")},
      {"/./", abgelehnt("/./")},
      {"/..", abgelehnt("/..")},
      {"/x/../", abgelehnt("/x/../")},
      {"logs", abgelehnt("logs")},
      {"./logs", abgelehnt("./logs")},
      {" /logs", abgelehnt(" /logs")},
      {"", geprueft + "  entfernt: /logs/1/leer (0 B)\n"},
      {"/logs/", geprueft + "  entfernt: /logs/1/leer (0 B)\n"},
      // A NUL byte would cut the root short to "/a" or "/": it names nothing.
      {std::string("/a\0x", 4), geprueft},
      {std::string("/\0x", 3), geprueft},
  };
  for (const Fall& f : faelle) {
    // Two levels below the system root, so this directory would be a candidate if "/" were ever
    // accepted.
    fs::create_directories(t / "a/leer");
    fs::create_directories(t / "leer");
    fs::create_directories(t / "logs/1/leer");
    ablage("{}");
    // The child has its own copy of m, so its report has to come back through a pipe.
    int rohr[2];
    ASSERT_EQ(::pipe(rohr), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(rohr[0]);
      // Changing the root needs privileges. Where they are lacking, a new user namespace may grant
      // them, and the call is tried once more. Exit code 77 tells the parent to skip.
      if (::chroot(t.path().c_str()) != 0 &&
          (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || ::chroot(t.path().c_str()) != 0)) {
        ::_exit(77);
      }
      // Changing the root leaves the working directory where it was. Without this step the
      // relative roots "logs" and "./logs" would resolve outside the test tree.
      if (::chdir("/") != 0) ::_exit(1);
      // Paths as the child sees them, with the test directory as "/".
      const Pfade q{.ablage = "/zustand/protokolle.json", .zustand = "", .standardwurzel = "/logs"};
      Config c;
      c.LogWurzel = f.wurzel;
      Aufraeumen(q, c, wegnehmen, m.ziel());
      // The child leaves through _exit, so neither the fixture's destructors nor the rest of the
      // test program run a second time.
      const std::string text = m.text();
      ::_exit(::write(rohr[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                              : 1);
    }
    ::close(rohr[1]);
    std::string bericht;
    char buf[4096];
    // The loop ends when the last write end is closed, which is why the parent has closed its own
    // copy first. Reading comes before waiting, so a long report cannot block the child on a full
    // pipe.
    for (ssize_t n; (n = ::read(rohr[0], buf, sizeof buf)) > 0;) bericht.append(buf, n);
    ::close(rohr[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no chroot here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The expected lines also tell whether logs/1/leer goes, which decides the total and the check
    // on disk.
    const bool weg = f.mitte.find("entfernt: ") != std::string::npos;
    EXPECT_EQ(bericht, "WildFly: keine Aufbewahrung eingestellt, nichts entfernt.\n" + f.mitte +
                           "Zusammen: " + (weg ? "1" : "0") + " Datei(en), 0 B frei geworden.\n")
        << f.wurzel;
    EXPECT_TRUE(baum.Da("a/leer")) << f.wurzel;
    EXPECT_TRUE(baum.Da("leer")) << f.wurzel;
    EXPECT_NE(baum.Da("logs/1/leer"), weg) << f.wurzel;
  }
}

// Each part with a star costs one level, and more than kGlobTiefe levels make the pattern
// malformed instead of using ever more work.
TEST_F(AufraeumenTest, RootWithTooManyNestedPatternPartsIsMalformed) {
  const auto sterne = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "/*";
    return s;
  };
  mt::WriteFile(t / "a/b", "");
  EXPECT_EQ(detail::glob(t / "a" + sterne(1)).value(), std::vector<std::string>{t / "a/b"});
  // An allowed depth without a match is an empty result, not an error: a/b is a file, cannot be
  // opened as a directory and adds nothing.
  EXPECT_TRUE(detail::glob(t / "a" + sterne(100)).value().empty());
  EXPECT_FALSE(detail::glob(t / "a" + sterne(detail::kGlobTiefe + 1)).has_value());

  // In the orphan step such a root ends it without a line, and nothing breaks.
  ablage("{}");
  Config c;
  // With 30000 parts the levels are counted before any syntax check, so the pattern is refused at
  // once and not checked again for each level.
  c.LogWurzel = t / "a" + sterne(30000);
  detail::verwaisteAufraeumen(b, c.Normalisiert(), p);
  EXPECT_EQ(m.zeilen, std::vector<std::string>{
                          "Verwaiste Verzeichnisse: prüfe gegen 0 bekannte Verzeichnis(se)."});
}

// The config handed in is valid, but the run reads the file again for the known directories. If
// that fails, nothing can be told apart as unknown, so the orphan step must remove nothing.
TEST_F(AufraeumenTest, UnreadableRetentionFileAtTheSecondReadRemovesNothing) {
  baum.Datei("logs/1/a/access.log", "x", 99 * kTag);
  // The number is written as a string, which the reader rejects instead of converting it.
  ablage(R"({"aufbewahrung": {"keepDays": "30"}})");
  p.zustand = "";
  Aufraeumen(p, Config{}, wegnehmen, m.ziel());
  EXPECT_EQ(m.text(),
            "WildFly: keine Aufbewahrung eingestellt, nichts entfernt.\n"
            "Verwaiste Verzeichnisse: " +
                p.ablage +
                " ist nicht lesbar (cannot decode string into \"aufbewahrung.keepDays\" (integer "
                "expected)) -- es wurde nichts entfernt.\n"
                "Zusammen: 0 Datei(en), 0 B frei geworden.\n");
  EXPECT_TRUE(baum.Da("logs/1/a/access.log"));
}

// Only directories count as states. Of 25 the first 5 by name go, and staging and rollback are
// counted separately, so the three rollback states stay.
TEST_F(AufraeumenTest, PruningKeepsTheLastStatesAndEveryFileAndLink) {
  mt::WriteFile(t / "aussen/ziel", "bleibt");
  for (int i = 0; i < 25; ++i) {
    char name[32];
    // Two-digit days make the order by name the order by date.
    std::snprintf(name, sizeof name, "2026-12-%02d", i + 1);
    mt::WriteFile(t / ("z/staging/" + std::string(name) + "/inhalt/datei"), "x");
  }
  // This file and the link below sort before all states, so they would be the first to go if they
  // were counted.
  mt::WriteFile(t / "z/staging/0-datei", "bleibt");
  baum.Link(t / "aussen", "z/staging/0-link");
  // An old state holding a link out: the link goes, its target stays.
  baum.Link(t / "aussen/ziel", "z/staging/2026-12-01/raus");
  for (const char* name : {"a", "b", "c"})
    fs::create_directories(t / ("z/rollback/" + std::string(name)));

  detail::staendeBeschneiden(b, t / "z", 20);

  std::vector<std::string> staging;
  for (const auto& e : fs::directory_iterator(t / "z/staging")) {
    staging.push_back(e.path().filename());
  }
  // The directory iterator gives no fixed order, and the checks below go by index.
  std::sort(staging.begin(), staging.end());
  // 20 states, one file and one link. The check must stop the test on failure, since index 21 is
  // read below.
  ASSERT_EQ(staging.size(), 22u);
  EXPECT_EQ(staging[0], "0-datei");
  EXPECT_EQ(staging[1], "0-link");
  EXPECT_EQ(staging[2], "2026-12-06");
  EXPECT_EQ(staging[21], "2026-12-25");
  EXPECT_EQ(mt::ReadFile(t / "aussen/ziel"), "bleibt");
  for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(baum.Da("z/rollback/" + std::string(name)));

  // Only the rollback directory present, and a keep of 1 there.
  fs::remove_all(t / "z/staging");
  detail::staendeBeschneiden(b, t / "z", 1);
  EXPECT_FALSE(baum.Da("z/rollback/a"));
  EXPECT_FALSE(baum.Da("z/rollback/b"));
  EXPECT_TRUE(baum.Da("z/rollback/c"));
  // Neither directory exists here; the call only has to return without trouble, even with nothing
  // to keep.
  detail::staendeBeschneiden(b, t / "nix", 0);
}

// The candidate was never created, as if it had vanished between listing and judging. It gets a
// line with the error and is not counted, unlike an entry that vanishes after it was judged.
TEST_F(AufraeumenTest, UnreadableCandidateStays) {
  fs::create_directories(t / "logs/1");
  auto eltern = fileutil::Dir::Open(t / "logs/1");
  // The parent is dereferenced in the next call, so a failed open must end the test here.
  ASSERT_TRUE(eltern.has_value());
  detail::verwaistesVerzeichnis(*eltern, "weg", t / "logs/1/weg", false, jetzt, b);
  EXPECT_EQ(m.zeilen,
            std::vector<std::string>{"  " + (t / "logs/1/weg") + " ist nicht lesbar -- open " +
                                     (t / "logs/1/weg") + ": no such file or directory"});
  EXPECT_EQ(b.Anzahl(), 0);
}

}  // namespace
}  // namespace marlox::logrotate
