/*
 * Runs the whole-file replacement on real files in temporary directories and reads back contents,
 * mode, owner, links and the directory listing. The listings count as much as the contents,
 * because a temporary file left behind shows up there and nowhere else. Expected temporary names
 * come from `TempName`, which holds the pid of the calling process, so they match only calls made
 * in this same process. Two tests fork: one to get the id of a process that has ended, one to let
 * two writers compete for a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "support/prozess.h"

namespace marlox::files {
namespace {

namespace fs = std::filesystem;
using marlox::testing::TempDir;

struct stat statOf(const std::string& p) {
  // `lstat` reports a link itself; `stat` would follow it, and the checks that a link is still a
  // link could not hold.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

/// The names in `dir`, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ReplaceWhole, NewAndExistingFiles) {
  TempDir t;
  marlox::testing::WriteFile(t / "alt", std::string(9000, 'a'), 0640);
  // Giving a file to another owner takes root, so the ownership checks run only then. The ids 4321
  // and 4322 differ from root's, which sends `writeTemp` through its `fchown`.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((t / "alt").c_str(), 4321, 4322), 0);
  }
  // A leftover of a killed run, here a link to a file of someone else: it is
  // removed, not written through, and lends nothing to the new file.
  marlox::testing::WriteFile(t / "fremd", "fremd", 0666);
  fs::create_symlink(t / "fremd", t / "alt.marlox-neu");

  // Under umask 027 a new file asked for with 0644 comes out as 0640, and 0600 loses nothing.
  // `alt` ends at 0640 for another reason: it takes over the mode of the file it replaces, not the
  // 0644 given here.
  const mode_t umask_vorher = ::umask(027);
  // 99 cannot result from three files, so the 3 below shows that the count was really written.
  std::size_t placed = 99;
  const Replacement r[] = {
      {t / "alt", "neu", 0644}, {t / "neu.key", "geheim", 0600}, {t / "neu.crt", "crt", 0644}};
  const Status e = ReplaceWhole(r, &placed);
  ::umask(umask_vorher);
  // Checked after the umask is restored: a failing ASSERT leaves the test at once, and 027 would
  // stay in force for the tests that follow.
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(placed, 3u);
  // The old content was 9000 bytes long; writing over it in place without truncating would leave
  // its tail behind `neu`.
  EXPECT_EQ(marlox::testing::ReadFile(t / "alt"), "neu");
  EXPECT_EQ(marlox::testing::ReadFile(t / "neu.key"), "geheim");
  EXPECT_EQ(marlox::testing::ReadFile(t / "fremd"), "fremd");
  EXPECT_EQ(statOf(t / "alt").st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(statOf(t / "alt").st_uid, 4321u);
    EXPECT_EQ(statOf(t / "alt").st_gid, 4322u);
  }
  EXPECT_EQ(statOf(t / "neu.key").st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(t / "neu.crt").st_mode & 07777, 0640u);  // the umask applies to new files
  EXPECT_EQ(names(t.path()), (std::vector<std::string>{"alt", "fremd", "neu.crt", "neu.key"}));
}

TEST(ReplaceWhole, ALinkStaysAndItsTargetIsReplacedBesideIt) {
  TempDir t;
  fs::create_directories(t / "echt");
  fs::create_directories(t / "out");
  marlox::testing::WriteFile(t / "echt/ca.pem", "alt", 0604);
  fs::create_symlink("../echt/ca.pem", t / "out/kette");  // relative, through a second link
  fs::create_symlink("kette", t / "out/ca.crt");
  fs::create_symlink(t / "echt/neu.pem", t / "out/panel.crt");  // dangling: its target is made
  // `ca.crt` leads to `kette` and from there to `../echt/ca.pem`, each taken from the directory of
  // the link that names it, so the path ends as `out/../echt/ca.pem`.
  const Replacement r[] = {{t / "out/ca.crt", "neu", 0644}, {t / "out/panel.crt", "p", 0644}};
  const Status e = ReplaceWhole(r);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(S_ISLNK(statOf(t / "out/ca.crt").st_mode));
  EXPECT_TRUE(S_ISLNK(statOf(t / "out/panel.crt").st_mode));
  EXPECT_EQ(marlox::testing::ReadFile(t / "echt/ca.pem"), "neu");
  // 0604 differs from the 0644 asked for, so it can only come from the target replaced.
  EXPECT_EQ(statOf(t / "echt/ca.pem").st_mode & 07777, 0604u);
  EXPECT_EQ(marlox::testing::ReadFile(t / "echt/neu.pem"), "p");
  EXPECT_EQ(names(t / "echt"), (std::vector<std::string>{"ca.pem", "neu.pem"}));
  EXPECT_EQ(names(t / "out"), (std::vector<std::string>{"ca.crt", "kette", "panel.crt"}));
}

TEST(ReplaceWhole, RefusalsAndFailuresLeaveEveryFileAsItWas) {
  TempDir t;
  // The first five cases are refused while the targets are resolved and compared, before anything
  // is written. `directory missing` gets past that, since a missing target is allowed, and fails
  // when the second temporary file is opened; the first one exists by then and has to be removed
  // again.
  struct Fall {
    const char* name;
    void (*machen)(const TempDir&);
    std::string zweite;  // the path of the second file, below t
    std::string fehler;  // %s: t
  } faelle[] = {
      {"FIFO", [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "b").c_str(), 0644), 0); }, "b",
       "%s/b ist keine reguläre Datei"},
      {"directory", [](const TempDir& d) { fs::create_directory(d / "b"); }, "b",
       "%s/b ist keine reguläre Datei"},
      {"link to a device", [](const TempDir& d) { fs::create_symlink("/dev/null", d / "b"); }, "b",
       "%s/b ist keine reguläre Datei"},
      {"link loop", [](const TempDir& d) { fs::create_symlink("b", d / "b"); }, "b",
       "stat %s/b: too many levels of symbolic links"},
      {"one file twice", [](const TempDir& d) { fs::create_symlink("a", d / "b"); }, "b",
       "%s/a und %s/b sind dieselbe Datei"},
      {"directory missing", [](const TempDir&) {}, "fehlt/b",
       "open " + TempName("%s/fehlt/b") + ": no such file or directory"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    TempDir d;
    marlox::testing::WriteFile(d / "a", "alt", 0600);
    f.machen(d);
    // Listed after `machen`, so what the case planted belongs to the state that must survive.
    const auto vorher = names(d.path());
    std::size_t placed = 99;
    const Replacement r[] = {{d / "a", "neu", 0644}, {d / f.zweite, "neu", 0644}};
    const Status e = ReplaceWhole(r, &placed);
    ASSERT_FALSE(e.ok());
    std::string fehler = f.fehler;
    // `one file twice` names two paths, hence the loop over each `%s`.
    for (std::size_t p; (p = fehler.find("%s")) != std::string::npos;)
      fehler.replace(p, 2, d.path());
    EXPECT_EQ(e.message(), fehler);
    EXPECT_EQ(placed, 0u);
    EXPECT_EQ(marlox::testing::ReadFile(d / "a"), "alt");
    EXPECT_EQ(names(d.path()), vorher);
  }
}

/// The id of a process that has ended and been reaped.
pid_t endedPid() {
  // The child has to be reaped: as a zombie it would still accept `kill(pid, 0)`, and `gone` would
  // take it for running.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(ReplaceWhole, LeftoversOfEndedRunsGoThoseOfRunningOnesStay) {
  TempDir t;
  marlox::testing::WriteFile(t / "fstab", "alt\n");
  const std::string tot = t / ("fstab.marlox-neu." + std::to_string(endedPid()));
  // The first three count as leftovers: no pid, an ended pid, our own pid. The others differ in
  // one point each: a running process, a suffix that is no number, no dot before the rest, another
  // file's name.
  for (const std::string& name :
       {t / "fstab.marlox-neu", tot, TempName(t / "fstab"), t / "fstab.marlox-neu.1",
        t / "fstab.marlox-neu.x", t / "fstab.marlox-neux", t / "andere.marlox-neu"}) {
    marlox::testing::WriteFile(name, "halb");
  }
  const auto erwartet =
      std::vector<std::string>{t / "fstab.marlox-neu", tot, TempName(t / "fstab")};
  // Which of the two pids sorts first changes from run to run, so the expected order is computed.
  auto sortiert = erwartet;
  std::sort(sortiert.begin(), sortiert.end());
  EXPECT_EQ(Leftovers(t / "fstab"), sortiert);
  const Replacement r[] = {{t / "fstab", "neu\n", 0644}};
  ASSERT_TRUE(ReplaceWhole(r).ok());
  // Process 1 is running: its name stays, as do names of no run at all.
  EXPECT_EQ(names(t.path()),
            (std::vector<std::string>{"andere.marlox-neu", "fstab", "fstab.marlox-neu.1",
                                      "fstab.marlox-neu.x", "fstab.marlox-neux"}));
}

TEST(ReplaceWhole, TwoProcessesReplacingOneFileAtOnceNeverMeet) {
  TempDir t;
  marlox::testing::WriteFile(t / "f", "alt");
  const std::string a(5000, 'a'), b(7000, 'b');
  std::vector<pid_t> kinder;
  // The two contents differ in letter and length, so a mixed or cut file equals neither.
  for (const std::string* inhalt : {&a, &b}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const Replacement r[] = {{t / "f", *inhalt, 0644}};
      for (int i = 0; i < 300; ++i) {
        // A child reports through its exit status, because a gtest failure recorded in it would
        // not reach the parent.
        if (!ReplaceWhole(r).ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    kinder.push_back(pid);
  }
  for (const pid_t pid : kinder) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string jetzt = marlox::testing::ReadFile(t / "f");
  EXPECT_TRUE(jetzt == a || jetzt == b) << jetzt.size();
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace marlox::files
