/*
 * Builds small plans of actions, runs them through Ausfuehren and compares the report's text,
 * error and outcome, and the files left behind, with what is expected. The run gets the address of
 * the fixture's flag, so a check inside a plan can raise a signal in the middle of a run. Further
 * tests cover reading a file for a plan, and the preview and the diff, which are compared as text
 * without running anything. The expected hunks of the diff come from the real `diff -u`, so sh,
 * diff and tail must be on the machine.
 */
#include "plan/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"

namespace marlox::plan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// gtest constructs a new fixture for each test, so each starts with an empty directory and a
// lowered flag; a test that runs several plans has to lower the flag itself.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char vorlage[] = "/tmp/marlox-plan.XXXXXX";
    dir_ = ::mkdtemp(vorlage);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string pfad(const std::string& name) const { return dir_ + "/" + name; }
  // A file that cannot be read comes back as a marker text, so a test can expect absence with the
  // same comparison as content; an empty file gives "" and stays distinct from it.
  std::string lesen(const std::string& name) const {
    auto r = files::ReadFile(pfad(name));
    return r ? *r : "<fehlt>";
  }
  /// A check that raises the signal and fails, as a signal during a wait does.
  std::function<Befund(const Lauf&)> signalKommt() {
    // The flag goes up before the finding is returned, so the run already sees the signal when it
    // handles the failure. The lambda holds `this` and must not outlive the fixture.
    return [this](const Lauf&) {
      flagge_ = true;
      return Befund{false, ""};
    };
  }
  Lauf lauf() const { return Lauf(&flagge_); }

  std::string dir_;
  std::atomic<bool> flagge_{false};
};

TEST_F(PlanTest, SuccessPathWritesRunsAndReportsInOrder) {
  Plan p;
  p.Zeile("los");
  // The last argument is what the file held when the plan was made; nullopt stands for no file.
  p.Schreiben(pfad("a.conf"), "neu\n", std::nullopt).zeile = "a geschrieben.";
  // The program prints no newline, so the action's line, which begins with a blank, continues the
  // output: "ausgabe" and " und gelaufen." become one line of the report.
  p.Ausfuehren("sh", {"-c", "printf ausgabe"}, 10s).zeile = " und gelaufen.";
  Aktion& danach = p.Ausfuehren("true", {}, 10s);
  danach.zeile_danach = [] { return std::string("nachher gelesen."); };
  const Report r = Ausfuehren(p, lauf());
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.text, "los\na geschrieben.\nausgabe und gelaufen.\nnachher gelesen.\n");
  EXPECT_EQ(lesen("a.conf"), "neu\n");
  // One write and two programs count as changes; the plain line "los" does not.
  EXPECT_EQ(p.Aenderungen(), 3);
}

TEST_F(PlanTest, FailureTakesItsBranchThenTheUndosInTheirOrder) {
  files::WriteFile(pfad("b.conf"), "alt\n", 0644).ok();
  Plan p;
  // The returned reference is filled in before the next action is added, so nothing depends on it
  // staying valid while the plan grows.
  Aktion& w = p.Schreiben(pfad("b.conf"), "neu\n", "alt\n");
  w.rueckgaengig = {Zuruecksetzen(pfad("b.conf"), "alt\n")};
  Aktion& x = p.Schreiben(pfad("c.conf"), "neu\n", std::nullopt);
  // Put back to nullopt means the file is to be gone again, while b.conf above gets its old text
  // back. The line in this undo list makes the undo's place in the report visible.
  x.rueckgaengig = {Zuruecksetzen(pfad("c.conf"), std::nullopt), Zeile("zurück.")};
  Aktion& f = p.Ausfuehren("false", {}, 10s);
  f.fehler = "ging nicht";
  f.bei_fehler = {Zeile("erst der Zweig.")};
  f.dann_zuruecknehmen = true;
  // The failure ends the main sequence, so this line must be missing from the text below, which
  // holds only the branch's line and then the undo's.
  p.Zeile("nie erreicht");
  const Report r = Ausfuehren(p, lauf());
  EXPECT_EQ(r.error.message(), "ging nicht");
  EXPECT_EQ(r.text, "erst der Zweig.\nzurück.\n");
  EXPECT_EQ(lesen("b.conf"), "alt\n");
  EXPECT_EQ(lesen("c.conf"), "<fehlt>");
}

TEST_F(PlanTest, AFailingBranchActionGivesItsOwnError) {
  Plan p;
  Aktion& f = p.Ausfuehren("false", {}, 10s);
  f.fehler = "abgelehnt";
  // The directory "fehlt" does not exist, so this write inside the branch is bound to fail.
  Aktion zurueck = Schreiben(pfad("fehlt/x"), "alt", 0644);
  zurueck.fehler = "abgelehnt; ließ sich nicht zurückschreiben: ";
  f.bei_fehler = {zurueck};
  const Report r = Ausfuehren(p, lauf());
  // Only the beginning is compared, because the action's error text ends in ": " and the cause
  // follows it.
  EXPECT_TRUE(r.error.message().starts_with("abgelehnt; ließ sich nicht zurückschreiben: "))
      << r.error.message();
}

TEST_F(PlanTest, SignalStopsBeforeTheNextActionAndUndoes) {
  Plan p;
  Aktion& w = p.Schreiben(pfad("d.conf"), "neu\n", std::nullopt);
  w.rueckgaengig = {Zuruecksetzen(pfad("d.conf"), std::nullopt)};
  // By now d.conf is written and has an undo; the signal comes up during this check, so the undo
  // must run and e.conf must not appear.
  p.Pruefen("kommt ein Signal", signalKommt());
  p.Schreiben(pfad("e.conf"), "nie\n", std::nullopt);
  const Report r = Ausfuehren(p, lauf());
  EXPECT_EQ(r.ausgang(), Ausgang::kAbgebrochen);
  EXPECT_EQ(lesen("d.conf"), "<fehlt>");
  EXPECT_EQ(lesen("e.conf"), "<fehlt>");
}

TEST_F(PlanTest, SignalDuringAnActionMarkedLikeFailureTakesTheBranch) {
  Plan p;
  Aktion& c = p.Pruefen("antwortet", signalKommt());
  // With this mark the signal takes the same way as a failed check: the action's own error is
  // reported and its branch runs.
  c.signal_wie_fehler = true;
  c.fehler = "antwortet nicht";
  c.bei_fehler = {Zeile("Zweig.")};
  const Report r = Ausfuehren(p, lauf());
  EXPECT_EQ(r.error.message(), "antwortet nicht");
  EXPECT_EQ(r.text, "Zweig.\n");
}

// What a run came to is read from its outcome alone: the signal makes it
// interrupted wherever it came, also after its last action, and a failure
// branch's error stays beside that outcome.
TEST_F(PlanTest, TheOutcomeSaysDoneFailedOrInterrupted) {
  struct Fall {
    const char* name;
    std::function<void(Plan&)> bauen;
    Ausgang ausgang;
    std::string fehler;
  };
  // The check itself succeeds while the signal arrives, so the outcome has to come from the flag
  // and not from the finding.
  const auto gelingtMitSignal = [this](const Lauf&) {
    flagge_ = true;
    return Befund{true, ""};
  };
  const Fall faelle[] = {
      {"done", [](Plan& p) { p.Ausfuehren("true", {}, 10s); }, Ausgang::kErledigt, ""},
      {"program fails", [](Plan& p) { p.Ausfuehren("false", {}, 10s).fehler = "ging nicht"; },
       Ausgang::kGescheitert, "ging nicht"},
      {"the look at the node failed", [](Plan& p) { p.Scheitern(Error("kaputt")); },
       Ausgang::kGescheitert, "kaputt"},
      {"signal during a check",
       [this](Plan& p) { p.Pruefen("wartet", signalKommt()).fehler = "wartet nicht"; },
       Ausgang::kAbgebrochen, "wartet nicht"},
      {"signal during a check without an error of its own",
       [this](Plan& p) { p.Pruefen("wartet", signalKommt()); }, Ausgang::kAbgebrochen, ""},
      {"signal as the last action succeeds",
       [&](Plan& p) { p.Pruefen("klappt", gelingtMitSignal); }, Ausgang::kAbgebrochen, ""},
      {"signal before an empty plan ends",
       [this](Plan& p) {
         // Raised while the plan is being built, so the run finds the signal there from its start.
         flagge_ = true;
         p.NichtAnwendbar("Nichts zu tun.");
       },
       Ausgang::kAbgebrochen, ""},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // Must come before f.bauen: earlier rows leave the flag raised, and the last row raises it
    // while building, which a later reset would wipe out.
    flagge_ = false;
    Plan p;
    f.bauen(p);
    const Report r = Ausfuehren(p, lauf());
    EXPECT_EQ(r.ausgang(), f.ausgang);
    EXPECT_EQ(r.error.ok() ? "" : r.error.message(), f.fehler);
  }
}

TEST_F(PlanTest, CommitDropsTheUndosGatheredBefore) {
  Plan p;
  Aktion& w = p.Schreiben(pfad("f.conf"), "neu\n", std::nullopt);
  w.rueckgaengig = {Zuruecksetzen(pfad("f.conf"), std::nullopt)};
  // Once this action has succeeded, the undo of f.conf is dropped; the later failure asks for the
  // undos, yet the new content stays.
  p.Ausfuehren("true", {}, 10s).festschreiben = true;
  Aktion& f = p.Ausfuehren("false", {}, 10s);
  f.fehler = "danach gescheitert";
  f.dann_zuruecknehmen = true;
  const Report r = Ausfuehren(p, lauf());
  EXPECT_EQ(r.error.message(), "danach gescheitert");
  EXPECT_EQ(lesen("f.conf"), "neu\n");
}

TEST_F(PlanTest, AnAlternativeReplacesAFailedActionAndTheRunGoesOn) {
  Plan p;
  Aktion& f = p.Ausfuehren("false", {}, 10s);
  // The first program fails and the second runs in its place. As that one succeeds, the action's
  // line still appears and no error remains.
  f.ersatz = {Ausfuehren("true", {}, 10s)};
  f.zeile = "angelegt.";
  p.Zeile("weiter");
  const Report r = Ausfuehren(p, lauf());
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.text, "angelegt.\nweiter\n");
}

TEST_F(PlanTest, TheUndoOfACreatedFileTakesOnlyThatFile) {
  // Someone else puts a file of their own under the name after the create:
  // the undo must leave it.
  Plan p;
  // No undo is set here: the action made by Anlegen brings its own, which the second half of the
  // test shows.
  p.Anlegen(pfad("swap"), 1).fehler = "ließ sich nicht anlegen: ";
  // The name is the same afterwards but the file is another one, so an undo that went by the name
  // alone would delete foreign content.
  p.Ausfuehren("sh", {"-c", "rm " + pfad("swap") + " && echo fremd > " + pfad("swap")}, 10s);
  Aktion& f = p.Ausfuehren("false", {}, 10s);
  f.fehler = "gescheitert";
  f.dann_zuruecknehmen = true;
  const Report r = Ausfuehren(p, lauf());
  EXPECT_EQ(r.error.message(), "gescheitert");
  EXPECT_EQ(lesen("swap"), "fremd\n");

  // The counterpart without interference: the created file must go. Without it, an undo that
  // removes nothing would pass the test.
  Plan q;
  q.Anlegen(pfad("swap2"), 1).fehler = "ließ sich nicht anlegen: ";
  Aktion& g = q.Ausfuehren("false", {}, 10s);
  g.fehler = "gescheitert";
  g.dann_zuruecknehmen = true;
  (void)Ausfuehren(q, lauf());
  EXPECT_EQ(lesen("swap2"), "<fehlt>");
}

// A status report that exits 3 (a failed unit) goes into the report and
// the run goes on; an undo may run without a word in the report.
TEST_F(PlanTest, AReportNeverFailsTheRunAndAnUndoMayBeSilent) {
  Plan p;
  Aktion& w = p.Schreiben(pfad("g.conf"), "neu\n", std::nullopt);
  // This undo both prints and fails; neither its output nor its exit status may show, so the error
  // stays that of the failed action.
  Aktion still = Ausfuehren("sh", {"-c", "echo ungesagt; exit 1"}, 10s);
  still.ausgabe = Ausgabe::kKeine;
  w.rueckgaengig = {Zuruecksetzen(pfad("g.conf"), std::nullopt), still};
  p.aktionen.push_back(Zeigen("sh", {"-c", "printf 'Active: failed'; exit 3"}, 10s));
  Aktion& f = p.Ausfuehren("false", {}, 10s);
  f.fehler = "gescheitert";
  f.dann_zuruecknehmen = true;
  const Report r = Ausfuehren(p, lauf());
  EXPECT_EQ(r.error.message(), "gescheitert");
  EXPECT_EQ(r.text, "Active: failed");
  EXPECT_EQ(lesen("g.conf"), "<fehlt>");
  // The write and the failing program count; the status report and the undos do not.
  EXPECT_EQ(p.Aenderungen(), 2);
}

// A file put back gets the mode it had before; one replaced without
// `mode_genau` keeps the mode of the file it replaces.
TEST_F(PlanTest, AFileWriteKeepsOrSetsTheMode) {
  for (const bool genau : {false, true}) {
    files::WriteFile(pfad("h.conf"), "neu\n", 0644).ok();
    // The umask can narrow the mode given at creation, and the second round meets a file that
    // exists already; chmod makes the starting mode exactly 0644 in both.
    ASSERT_EQ(::chmod(pfad("h.conf").c_str(), 0644), 0);
    Plan p;
    Aktion& w = p.Schreiben(pfad("h.conf"), "alt\n", "neu\n", 0600);
    w.fehler = "ließ sich nicht zurückschreiben: ";
    w.mode_genau = genau;
    ASSERT_TRUE(Ausfuehren(p, lauf()).error.ok());
    EXPECT_EQ(lesen("h.conf"), "alt\n");
    // The plan passes 0600 in both rounds, but it takes effect only with `mode_genau`; otherwise
    // the 0644 of the replaced file stays.
    EXPECT_EQ(fs::status(pfad("h.conf")).permissions(), fs::perms(genau ? 0600 : 0644));
  }
}

// A write made from what the file holds when it comes: an edit made since
// the plan looked stays, a file that already holds the change is not
// written, one that is gone fails the action.
TEST_F(PlanTest, AWriteFromTheFileAsItIsThenKeepsAnEditMadeMeanwhile) {
  struct Fall {
    const char* name;
    std::optional<std::string> jetzt;  ///< the file when the write comes; none: gone
    std::string danach, fehler;
    bool geschrieben;
  } faelle[] = {
      {"as planned", "a\n", "a\n+\n", "", true},
      {"edited meanwhile", "a\nb\n", "a\nb\n+\n", "", true},
      {"holds the change already", "a\n+\n", "a\n+\n", "", false},
      {"gone", std::nullopt, "<fehlt>",
       pfad("i.conf") + " ließ sich nicht lesen: open " + pfad("i.conf") +
           ": no such file or directory",
       false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // Removes what the row before left, which the row "gone" depends on.
    fs::remove(pfad("i.conf"));
    Plan p;
    Aktion& w = p.Schreiben(pfad("i.conf"), "a\n+\n", "a\n", 0640);
    // Works on the text found at the time of the write, not on the planned "a\n+\n": "a\nb\n"
    // becomes "a\nb\n+\n". Text that already ends in "+\n" is returned unchanged, which means no
    // write.
    w.inhalt_aus = [](const std::string& alt) { return alt.ends_with("+\n") ? alt : alt + "+\n"; };
    w.zeile = "ergänzt.";
    // Written after the plan is built, to play an edit between planning and running.
    if (f.jetzt) files::WriteFile(pfad("i.conf"), *f.jetzt, 0640).ok();
    const auto vorher =
        fs::exists(pfad("i.conf")) ? fs::last_write_time(pfad("i.conf")) : fs::file_time_type{};
    const Report r = Ausfuehren(p, lauf());
    EXPECT_EQ(r.error.ok() ? "" : r.error.message(), f.fehler);
    EXPECT_EQ(r.text, f.fehler.empty() ? "ergänzt.\n" : "");
    EXPECT_EQ(lesen("i.conf"), f.danach);
    // Only an unchanged time is checked; two writes in quick succession can share a timestamp, so
    // a changed one would prove nothing reliably.
    if (f.jetzt && !f.geschrieben) {
      EXPECT_EQ(fs::last_write_time(pfad("i.conf")), vorher);
    }
  }
}

// A check by a program, asked again after each pause until it holds; one
// that never holds is asked once without time to wait, and its output goes
// into the report unless the check says otherwise.
TEST_F(PlanTest, ACheckIsAskedUntilItHoldsOrTheTimeIsUp) {
  const std::string zaehler = pfad("n");
  // Each call appends a line to the counter file and succeeds once it holds three: two calls
  // answer LOADING and exit 1, the third prints PONG. The three lines read back below therefore
  // count the calls.
  const std::string skript = "echo x >> " + zaehler + "; [ $(wc -l < " + zaehler +
                             ") -ge 3 ] && echo ' PONG ' || { echo LOADING; exit 1; }";
  Plan p;
  Aktion& c = p.Pruefen("antwortet", "sh", {"-c", skript}, 10s);
  // Compares the output untrimmed, so the blanks around PONG must reach the check as the program
  // printed them.
  c.gilt = [](const shell::Result& r) { return r.OK() && r.Stdout == " PONG \n"; };
  c.warten = 10s;
  c.pause = 50ms;
  c.zeile = "antwortet.";
  Report r = Ausfuehren(p, lauf());
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.text, "antwortet.\n");
  EXPECT_EQ(lesen("n"), "x\nx\nx\n");

  for (const Ausgabe ausgabe : {Ausgabe::kAnhaengen, Ausgabe::kKeine}) {
    Plan q;
    Aktion& d = q.Pruefen("nimmt an", "sh", {"-c", "echo ' syntax error' >&2; exit 1"}, 10s);
    d.fehler = "abgelehnt";
    d.ausgabe = ausgabe;
    r = Ausfuehren(q, lauf());
    EXPECT_EQ(r.error.message(), "abgelehnt");
    // The leading blank of the program's output is kept, while the newline that echo adds is not
    // in the report.
    EXPECT_EQ(r.text, ausgabe == Ausgabe::kKeine ? "" : " syntax error");
    EXPECT_EQ(q.Aenderungen(), 0);
  }
}

TEST_F(PlanTest, ReadingForAPlanTellsAbsentFromUnreadable) {
  // Two layers: the outer value tells whether the look succeeded, the inner one whether there is a
  // file. An absent file is thus a success holding nullopt.
  EXPECT_EQ(*Lesen(pfad("nichts")), std::nullopt);
  files::WriteFile(pfad("da"), "x", 0644).ok();
  EXPECT_EQ(*Lesen(pfad("da")), std::optional<std::string>("x"));
  fs::create_directory(pfad("verzeichnis"));
  EXPECT_EQ(Lesen(pfad("verzeichnis")).error().message(),
            pfad("verzeichnis") + " ist keine reguläre Datei");
  // Opening a FIFO for reading normally blocks until a writer comes, so this would hang if Lesen
  // simply opened whatever it finds.
  ASSERT_EQ(::mkfifo(pfad("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(Lesen(pfad("fifo")).has_value());
}

TEST(Vorschau, NamesEachChangeAndTheChecks) {
  Plan p;
  p.Zeile("nicht gezeigt");
  p.Anlegen("/marlox.swap", 1024);
  p.Ausfuehren("fallocate", {"-l", "1073741824", "/marlox.swap"}, 1s);
  p.Systemd({"restart", "redis-server"}, 1s);
  // The preview only names the check, so a null function does here; such a plan is not one to run.
  p.Pruefen("redis-server antwortet an /run/redis/redis-server.sock", nullptr);
  p.Entfernen("/var/lib/marlox/offen/W-007");
  // Arguments with blanks or quotes appear quoted for the shell, each inner quote as '\'', and an
  // empty argument appears as '' instead of vanishing.
  p.Ausfuehren("sh", {"-c", "echo 'a b'", ""}, 1s);
  EXPECT_EQ(Vorschau(p),
            "würde anlegen: /marlox.swap (1024 MiB)\n"
            "würde ausführen: fallocate -l 1073741824 /marlox.swap\n"
            "würde ausführen: systemctl restart redis-server\n"
            "würde prüfen: redis-server antwortet an /run/redis/redis-server.sock\n"
            "würde entfernen: /var/lib/marlox/offen/W-007\n"
            "würde ausführen: sh -c 'echo '\\''a b'\\''' ''\n");
  // Five of the seven entries count: the plain line and the check change nothing.
  EXPECT_EQ(p.Aenderungen(), 5);
}

/// What `diff -u` prints for the two texts, headers named as the preview names them.
std::string diffU(const std::optional<std::string>& alt, const std::string& neu) {
  char vorlage[] = "/tmp/marlox-diff.XXXXXX";
  const std::string d = ::mkdtemp(vorlage);
  // The temporary streams are destroyed at the end of their statements, so both files are flushed
  // and closed before diff reads them. No old file is treated like an empty one.
  std::ofstream(d + "/a", std::ios::binary) << alt.value_or("");
  std::ofstream(d + "/b", std::ios::binary) << neu;
  // Cuts off diff's two header lines, which carry the temporary names and times; the caller puts
  // the expected headers in front.
  const std::string cmd = "diff -u " + d + "/a " + d + "/b | tail -n +3";
  std::string aus;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) aus.append(buf, n);
  ::pclose(f);
  fs::remove_all(d);
  return aus;
}

TEST(Unterschied, HunksAreThoseOfDiffU) {
  std::string lang;
  for (int i = 1; i <= 40; ++i) lang += "zeile " + std::to_string(i) + "\n";
  std::string geaendert = lang;
  geaendert.replace(geaendert.find("zeile 5\n"), 8, "fünf\n");
  geaendert.replace(geaendert.find("zeile 30\n"), 9, "");
  std::string nah = lang;
  nah.replace(nah.find("zeile 10\n"), 9, "zehn\n");
  nah.replace(nah.find("zeile 15\n"), 9, "fünfzehn\n");
  const std::optional<std::string> faelle[][2] = {
      {std::nullopt, "neu\nzwei\n"},
      {"UUID=1 / ext4 defaults 0 1\n",
       "UUID=1 / ext4 defaults 0 1\n# Marlox\n/marlox.swap none swap sw 0 0\n"},
      {"ohne Zeilenende", "ohne Zeilenende\nmehr\n"},
      {"a\nb\nc\n", "a\nc\n"},
      {"eins\n", "zwei\n"},
      {lang, geaendert},
      {lang, nah},
      {"", "x\n"},
  };
  for (const auto& fall : faelle) {
    const std::string neu = *fall[1];
    EXPECT_EQ(Unterschied("/etc/datei", fall[0], neu),
              "--- " + std::string(fall[0] ? "/etc/datei" : "/dev/null") + "\n+++ /etc/datei\n" +
                  diffU(fall[0], neu))
        << "alt: " << fall[0].value_or("(keine Datei)");
  }
}

TEST(Unterschied, NoDiffForLargeOrBinaryFiles) {
  // 70000 bytes exceed the limit of 64 * 1024 = 65536, so the old text alone rules out a diff.
  EXPECT_EQ(Unterschied("/x", std::string(70000, 'a'), "b\n"), "");
  // The explicit length keeps the NUL byte in the string; without it the text would end after "a".
  EXPECT_EQ(Unterschied("/x", std::string("a\0b", 3), "b\n"), "");
  // The byte 0xff occurs nowhere in valid UTF-8, so this counts as binary even without a NUL.
  EXPECT_EQ(Unterschied("/x", "\xff\n", "b\n"), "");
}

}  // namespace
}  // namespace marlox::plan
