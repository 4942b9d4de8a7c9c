// `marloxctl logs` as a process. The cleanup itself runs only in a private
// mount namespace in which test directories are bound over its real fixed
// paths, so no test removes anything of the machine it runs on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "logrotate/baum_test.h"
#include "logrotate/namensraum_test.h"
#include "support/prozess.h"

namespace marlox::logrotate {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;

// These calls run without a namespace and so would reach the machine's real paths. Only words that
// the command refuses may stand in the list; a valid "aufraeumen" or "vorschau" here would start a
// real run. The cases hold that the word must match exactly: letter case, a trailing space, a
// leading option or an appended suffix each lead to status 2 with nothing on standard output.
TEST(LogsE2E, WrongInvocationPrintsTheUsageAndReadsNothing) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"logs"},
                                             {"logs", "--help"},
                                             {"logs", "aufräumen"},
                                             {"logs", "Aufraeumen"},
                                             {"logs", "-h", "aufraeumen"},
                                             {"logs", "Vorschau"},
                                             {"logs", "vorschau "},
                                             {"logs", "--vorschau"},
                                             {"logs", "aufraeumen-vorschau"},
                                             {"logs", "-n", "vorschau"},
                                             {"logs", ""}}) {
    const mt::RunOutcome o = mt::RunMarloxctl(args);
    EXPECT_EQ(o.status, 2) << args.back();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Aufruf: marloxctl logs aufräumen\n");
  }
}

using namensraum::ImNamensraum;
using namensraum::Ueberlagerung;

/// Entries at the paths the test names, their ages counted from now.
const Baum baum;

/// A node below test directories, seen at the real paths inside the namespace.
struct Node {
  explicit Node(const mt::TempDir& t) : u(t) {}
  // Must stay the first member: members are initialised in the order of their declaration, and the
  // three paths below call `u.Hinzu` in their initialisers.
  Ueberlagerung u;
  // `Hinzu` takes the real path and gives the place where the test builds and checks the content.
  // The reports, however, name the real path, since that is what the process sees.
  const std::string zustand = u.Hinzu("/var/lib/marlox");
  const std::string wildfly = u.Hinzu("/opt/wildfly/standalone/log");
  const std::string logs = u.Hinzu("/var/log/marlox/subscriptions");

  /// Something of each kind: removable, kept, and states beyond the last 20.
  void bauen() {
    // Due: 40 days is beyond wildflyKeepDays of 14. The 1536 bytes make the report show exactly
    // 1.5 KiB.
    baum.Datei(wildfly + "/server.log.2026-10-01", std::string(1536, 'x'), 40 * kTag);
    // A rotated name as well, but only 1 day old, so the age alone keeps it.
    baum.Datei(wildfly + "/server.log.2026-12-17", "x", 1 * kTag);
    // The live log stays whatever its age: 400 days is far past the limit, but the name is not
    // that of a rotated file.
    baum.Datei(wildfly + "/server.log", "live", 400 * kTag);
    // Orphaned: 60 days old against keepDays of 30, and not among the "verzeichnisse" written
    // below.
    baum.Datei(logs + "/7/alt.example/access.log.1", "12345", 60 * kTag);
    // Same name, size and age as in alt.example; only the entry in "verzeichnisse" saves it.
    baum.Datei(logs + "/7/live.example/access.log.1", "12345", 60 * kTag);
    // Old and unlisted, but notes.txt is no domain log, so the directory stays whole and the
    // report gives the reason in a line of its own.
    baum.Datei(logs + "/7/fremd.example/notes.txt", "x", 60 * kTag);
    // Makes r10 to r31. Pruning goes by name, and starting at 10 keeps all names at two digits, so
    // that they sort like their numbers. The last 20 are r12 to r31; r10 and r11 are surplus.
    for (int i = 0; i < 22; ++i)
      fs::create_directories(zustand + "/rollback/r" + std::to_string(10 + i));
    // "enabled" is false on purpose: the cleanup does not consult it and must remove all the same.
    mt::WriteFile(zustand + "/protokolle.json",
                  R"({"aufbewahrung": {"enabled": false, "keepDays": 30, "wildflyKeepDays": 14},
                    "verzeichnisse": ["/var/log/marlox/subscriptions/7/live.example"]})");
  }
};

/// The cleanup's report on the node that `Node::bauen` makes.
const std::string kBerichtDesNodes =
    "WildFly: entferne gedrehte Protokolle älter als 14 Tage.\n"
    "  entfernt: /opt/wildfly/standalone/log/server.log.2026-10-01 (1.5 KiB)\n"
    "Verwaiste Verzeichnisse: prüfe gegen 1 bekannte Verzeichnis(se).\n"
    "  entfernt: /var/log/marlox/subscriptions/7/alt.example (5 B)\n"
    "  /var/log/marlox/subscriptions/7/fremd.example bleibt: \"notes.txt\" stammt nicht "
    "von Marlox.\n"
    "Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben).\n"
    "Zusammen: 2 Datei(en), 1.5 KiB frei geworden.\n";

TEST(LogsE2E, CleansUpAtTheRealPaths) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  mt::TempDir t;
  Node k(t);
  k.bauen();
  const std::string &wildfly = k.wildfly, &logs = k.logs, &zustand = k.zustand;

  const mt::RunOutcome o = mt::RunMarloxctlWithBinds(k.u.binds(), {"logs", "aufraeumen"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  // The sum counts the file and the orphaned directory, 1536 + 5 = 1541 bytes, shown as 1.5 KiB.
  // The pruned states r10 and r11 enter neither the count nor the size.
  EXPECT_EQ(o.out, kBerichtDesNodes);
  EXPECT_FALSE(baum.Da(wildfly + "/server.log.2026-10-01"));
  EXPECT_TRUE(baum.Da(wildfly + "/server.log.2026-12-17"));
  EXPECT_TRUE(baum.Da(wildfly + "/server.log"));
  EXPECT_FALSE(baum.Da(logs + "/7/alt.example"));
  EXPECT_TRUE(baum.Da(logs + "/7/live.example/access.log.1"));
  EXPECT_TRUE(baum.Da(logs + "/7/fremd.example/notes.txt"));
  // r11 and r12 lie on either side of the limit: 22 states less the 20 kept makes r11 the last to
  // go and r12 the first to stay.
  EXPECT_FALSE(baum.Da(zustand + "/rollback/r11"));
  EXPECT_TRUE(baum.Da(zustand + "/rollback/r12"));
}

TEST(LogsE2E, ARunThatRemovesNothingEndsWithTheSummaryAndStatusZero) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  mt::TempDir t;
  Ueberlagerung u(t);
  const std::string zustand = u.Hinzu("/var/lib/marlox");
  const std::string logs = u.Hinzu("/var/log/marlox/subscriptions");
  // One day short of the limit of 30, so the directory is not yet due.
  baum.Datei(logs + "/7/neu.example/access.log", "x", 29 * kTag);
  // Without wildflyKeepDays the value stays 0, which switches the WildFly step off. This test
  // binds nothing over the WildFly directory, so the key must not be added here without an overlay
  // for it.
  mt::WriteFile(zustand + "/protokolle.json", R"({"aufbewahrung": {"keepDays": 30}})");

  const mt::RunOutcome o = mt::RunMarloxctlWithBinds(u.binds(), {"logs", "aufraeumen"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "WildFly: keine Aufbewahrung eingestellt, nichts entfernt.\n"
            "Verwaiste Verzeichnisse: prüfe gegen 0 bekannte Verzeichnis(se).\n"
            "Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben).\n"
            "Zusammen: 0 Datei(en), 0 B frei geworden.\n");
  EXPECT_TRUE(baum.Da(logs + "/7/neu.example/access.log"));
}

TEST(LogsE2E, WithoutRetentionFileNothingIsRemoved) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  mt::TempDir t;
  Ueberlagerung u(t);
  const std::string zustand = u.Hinzu("/var/lib/marlox");
  const std::string wildfly = u.Hinzu("/opt/wildfly/standalone/log");
  // Older than the highest day count that the settings allow (3650), so with any WildFly limit
  // switched on this file would go. That it stays shows that the step did not run.
  baum.Datei(wildfly + "/server.log.1", "x", 4000 * kTag);
  // s10 to s31 are 22 states, so a run that got as far as pruning would take s10 and s11.
  for (int i = 0; i < 22; ++i)
    fs::create_directories(zustand + "/staging/s" + std::to_string(10 + i));

  // The round without a retention file has to come first, because the file written in the second
  // round stays in place. The second content is valid JSON, but 30.5 is a fraction where a whole
  // number is required, which makes the whole file unusable instead of falling back to a default.
  for (const std::string& inhalt :
       {std::string(), std::string("{\"aufbewahrung\": {\"keepDays\": 30.5}}")}) {
    for (const char* wort : {"aufraeumen", "vorschau"}) {
      SCOPED_TRACE(wort);
      if (!inhalt.empty()) mt::WriteFile(zustand + "/protokolle.json", inhalt);
      const mt::RunOutcome o = mt::RunMarloxctlWithBinds(u.binds(), {"logs", wort});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err,
                "Die Aufbewahrung ist nicht bekannt: /var/lib/marlox/protokolle.json ist nicht "
                "lesbar -- " +
                    std::string(inhalt.empty() ? "open /var/lib/marlox/protokolle.json: no such "
                                                 "file or directory"
                                               : "cannot decode number 30.5 into "
                                                 "\"aufbewahrung.keepDays\" (64-bit integer "
                                                 "expected)") +
                    "\nEs wurde nichts entfernt. Die Datei entsteht beim nächsten Rollout, sobald "
                    "die Rotation eingeschaltet ist.\n");
      EXPECT_TRUE(baum.Da(wildfly + "/server.log.1"));
      EXPECT_TRUE(baum.Da(zustand + "/staging/s10"));
    }
  }
}

/// The system calls of a traced run (strace -f output) that could change a
/// file or directory: anything that removes, renames, creates, truncates,
/// links, changes metadata or mounts; an open for writing or creating; a
/// write to anything but standard output or a pipe.
std::vector<std::string> Schreibzugriffe(const std::string& spur) {
  // Takes the call's name and the text after its parenthesis from a line such as `812
  // openat(AT_FDCWD, "x", O_RDONLY) = 3`. Lines of another form, such as exits, signals or the
  // resumed half of an interrupted call, do not match and are skipped; the first half of such a
  // call already carries the name.
  static const std::regex aufruf(R"(^\d+ +([a-z0-9_]+)\((.*))");
  // Compared with the whole name by regex_match, so variants such as unlink and unlinkat must each
  // be listed.
  static const std::regex veraendert(
      "unlink|unlinkat|rmdir|rename|renameat|renameat2|mkdir|mkdirat|mknod|mknodat|truncate|"
      "ftruncate|fallocate|creat|link|linkat|symlink|symlinkat|chmod|fchmod|fchmodat|chown|fchown|"
      "fchownat|lchown|utime|utimes|utimensat|futimesat|setxattr|lsetxattr|fsetxattr|removexattr|"
      "lremovexattr|fremovexattr|mount|umount2|copy_file_range|sendfile|splice|open_by_handle_at");
  // One of these flags anywhere in the arguments is enough, so even an open that would fail or
  // alter nothing counts as a finding.
  static const std::regex schreibend("O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_TMPFILE|O_APPEND");
  // A pipe of the process's own (the address sanitizer's runtime probes
  // memory through one) is no file.
  static const std::regex anonym(R"(^\d+<pipe:\[\d+\]>,)");
  std::vector<std::string> funde;
  std::ifstream in(spur);
  for (std::string z; std::getline(in, z);) {
    std::smatch m;
    if (!std::regex_search(z, m, aufruf)) continue;
    const std::string name = m[1], rest = m[2];
    if (std::regex_match(name, veraendert)) funde.push_back(z);
    if ((name == "open" || name == "openat" || name == "openat2") &&
        std::regex_search(rest, schreibend)) {
      funde.push_back(z);
    }
    // Descriptor 1 appears as "1," or, with strace's -y, as "1<...". The character after the digit
    // matters: a bare "1" would also let descriptors 10 to 19 pass.
    if ((name == "write" || name == "writev" || name == "pwrite64" || name == "pwritev" ||
         name == "pwritev2") &&
        !rest.starts_with("1,") && !rest.starts_with("1<") && !std::regex_search(rest, anonym)) {
      funde.push_back(z);
    }
  }
  return funde;
}

TEST(LogsE2E, PreviewChangesNothingAndListsWhatTheCleanupThenRemoves) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  mt::TempDir t;
  Node k(t);
  k.bauen();
  // Records the content of all bound directories under their source paths, so that the states
  // before and after the preview can be compared as one map. The local `baum` hides the file-wide
  // one inside the lambda.
  const auto alles = [&k] {
    std::map<std::string, Stand> baum;
    for (const mt::Bind& b : k.u.binds()) {
      for (auto& [rel, stand] : Aufnahme(b.source)) baum[b.source + "/" + rel] = stand;
    }
    return baum;
  };
  const auto vorher = alles();
  // Guards against comparing two empty snapshots. The node has 3 entries below the WildFly
  // directory, 7 below the log root and 24 below the state directory, 34 together.
  ASSERT_GT(vorher.size(), 30u);
  // The trace must lie outside the bound directories, or its appearance would itself make the
  // second snapshot differ.
  const std::string spur = t / "spur";

  // -f also follows child processes, and -y prints what each descriptor refers to, which
  // `Schreibzugriffe` needs to recognise pipes.
  const mt::RunOutcome v =
      ImNamensraum(k.u.binds(), {"strace", "-f", "-qq", "-y", "-o", spur}, {"logs", "vorschau"});
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.status, 0);
  // Unlike the cleanup, the preview names each surplus state, yet the sum is the same: states are
  // not counted here either.
  EXPECT_EQ(v.out,
            "WildFly: würde gedrehte Protokolle älter als 14 Tage entfernen.\n"
            "  würde entfernt: /opt/wildfly/standalone/log/server.log.2026-10-01 (1.5 KiB)\n"
            "Verwaiste Verzeichnisse: prüfe gegen 1 bekannte Verzeichnis(se).\n"
            "  würde entfernt: /var/log/marlox/subscriptions/7/alt.example (5 B)\n"
            "  /var/log/marlox/subscriptions/7/fremd.example bleibt: \"notes.txt\" stammt nicht "
            "von Marlox.\n"
            "Staging und Rollback: würde alte Stände beschneiden (die letzten 20 bleiben).\n"
            "  würde beschnitten: /var/lib/marlox/rollback/r10\n"
            "  würde beschnitten: /var/lib/marlox/rollback/r11\n"
            "Zusammen: 2 Datei(en), 1.5 KiB würden frei werden.\n");
  // Not one entry changed, and the run made no call that could change one.
  EXPECT_EQ(alles(), vorher);
  // A missing trace would read as a file without lines, and the check below would pass without
  // having examined anything.
  ASSERT_TRUE(fs::exists(spur));
  EXPECT_EQ(Schreibzugriffe(spur), std::vector<std::string>{});

  // The cleanup then removes what the preview listed, and only that.
  const mt::RunOutcome a = mt::RunMarloxctlWithBinds(k.u.binds(), {"logs", "aufraeumen"});
  EXPECT_EQ(a.status, 0);
  // The same text as for a node that saw no preview, which shows that the preview took nothing
  // away from the cleanup.
  EXPECT_EQ(a.out, kBerichtDesNodes);
  EXPECT_FALSE(baum.Da(k.wildfly + "/server.log.2026-10-01"));
  EXPECT_FALSE(baum.Da(k.logs + "/7/alt.example"));
  EXPECT_FALSE(baum.Da(k.zustand + "/rollback/r11"));
  EXPECT_TRUE(baum.Da(k.zustand + "/rollback/r12"));
}

// Output that cannot be written turns status 0 into 1 with the one message,
// as for every command; the run itself goes to its end.
TEST(LogsE2E, ReportThatCannotBeWrittenIsNoSuccess) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  for (const char* wort : {"vorschau", "aufraeumen"}) {
    SCOPED_TRACE(wort);
    // Each round needs its own node, since the cleanup leaves a changed one behind.
    mt::TempDir t;
    Node k(t);
    k.bauen();
    // The "sh" after the script becomes $0, so the command itself arrives as "$@". Every write to
    // /dev/full fails for lack of space, and exec makes the status that of marloxctl.
    const mt::RunOutcome o =
        ImNamensraum(k.u.binds(), {"sh", "-c", "exec \"$@\" >/dev/full", "sh"}, {"logs", wort});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(
        o.err,
        "Die Ausgabe ließ sich nicht schreiben: write /dev/stdout: no space left on device\n");
    // What is due must still exist after the preview and be gone after the cleanup, although
    // neither could deliver its report.
    const bool vorschau = std::string(wort) == "vorschau";
    EXPECT_EQ(baum.Da(k.wildfly + "/server.log.2026-10-01"), vorschau);
    EXPECT_EQ(baum.Da(k.logs + "/7/alt.example"), vorschau);
    EXPECT_EQ(baum.Da(k.zustand + "/rollback/r10"), vorschau);
    EXPECT_TRUE(baum.Da(k.zustand + "/rollback/r12"));
  }
}

// A reader that goes away after the first line (`| head -1`) is a failed
// write like a full disk: the run removes everything due all the same and
// then fails with the one message.
TEST(LogsE2E, AReaderThatGoesAwayDoesNotStopTheRun) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  for (const char* wort : {"aufraeumen", "vorschau"}) {
    SCOPED_TRACE(wort);
    mt::TempDir t;
    Ueberlagerung u(t);
    const std::string zustand = u.Hinzu("/var/lib/marlox");
    const std::string logs = u.Hinzu("/var/log/marlox/subscriptions");
    mt::WriteFile(zustand + "/protokolle.json", R"({"aufbewahrung": {"keepDays": 30}})");
    // Each empty directory gives a line of more than 50 bytes, over 150,000 bytes in all. That is
    // more than a Linux pipe holds by default (64 KiB), so the run cannot finish writing before
    // head is gone.
    constexpr int kFaellig = 3000;
    for (int i = 0; i < kFaellig; ++i) {
      // Spreads them two levels below the root, 100 to a parent: d0 to d99 in s0, up to d2900 to
      // d2999 in s29.
      fs::create_directories(logs + "/s" + std::to_string(i / 100) + "/d" + std::to_string(i));
    }
    // The pipeline's own status would be that of head. PIPESTATUS[0] passes on that of marloxctl
    // and exists in bash, not in plain sh.
    const mt::RunOutcome o =
        ImNamensraum(u.binds(), {"bash", "-c", "\"$@\" | head -1; exit ${PIPESTATUS[0]}", "bash"},
                     {"logs", wort});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "WildFly: keine Aufbewahrung eingestellt, nichts entfernt.\n");
    EXPECT_EQ(o.err, "Die Ausgabe ließ sich nicht schreiben: write /dev/stdout: broken pipe\n");
    int uebrig = 0;
    // Counts only names with "d" in front; the parents s0 to s29 are left out, so their fate is
    // not tested.
    for (const auto& e : fs::recursive_directory_iterator(logs))
      uebrig += e.path().filename().string()[0] == 'd';
    EXPECT_EQ(uebrig, std::string(wort) == "vorschau" ? kFaellig : 0);
  }
}

// A state deeper than the descriptor limit that systemd gives a service
// (1024) is pruned like any other.
TEST(LogsE2E, AStateOfAnyDepthIsPrunedUnderTheServicesDescriptorLimit) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  mt::TempDir t;
  Ueberlagerung u(t);
  const std::string zustand = u.Hinzu("/var/lib/marlox");
  mt::WriteFile(zustand + "/protokolle.json", R"({"aufbewahrung": {"keepDays": 30}})");
  // With s11 to s30 this makes 21 states, and s00 sorts first, so it alone is surplus. At 5000
  // levels, a removal holding one descriptor open per level would run out at 1024.
  mt::MakeDeepChain(zustand + "/staging/s00", 5000);
  for (int i = 1; i <= 20; ++i)
    fs::create_directories(zustand + "/staging/s" + std::to_string(10 + i));

  // Sets the soft and the hard limit alike, so that raising the soft limit to the hard one gains
  // nothing.
  const mt::RunOutcome o =
      ImNamensraum(u.binds(), {"prlimit", "--nofile=1024:1024"}, {"logs", "aufraeumen"});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
  // The decisive check: failures in removing a state are not reported, so status 0 and an empty
  // error output would not reveal one.
  EXPECT_FALSE(baum.Da(zustand + "/staging/s00"));
  EXPECT_TRUE(baum.Da(zustand + "/staging/s11"));
  EXPECT_TRUE(baum.Da(zustand + "/staging/s30"));
}

}  // namespace
}  // namespace marlox::logrotate
