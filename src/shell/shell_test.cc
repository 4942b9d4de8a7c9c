/*
 * Checks the program runner against real child processes: sh scripts write known output, overrun a
 * deadline, get killed or are interrupted, and the tests compare the exit code, streams and note
 * in the Result. Threads and scripts coordinate through files in a TempDir, such as a pid file
 * that tells the other side when to act. A logging script stands in for systemctl, so the order of
 * its calls can be read back. PATH and the working directory belong to the whole process, so a
 * test that changes them must restore them.
 */
#include "shell/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/prozess.h"

namespace marlox::shell {
namespace {

using namespace std::chrono_literals;
using marlox::testing::TempDir;
using marlox::testing::WriteScript;

TEST(Output, CombinesStreamsWithoutTrailingLineFeeds) {
  struct Case {
    const char* out;
    const char* err;
    const char* want;
  };
  // Only "\n" is trimmed, so "a \r\n" keeps its blank and "\r". With "a" and "\n\n" the separator
  // is added because Stderr is not empty before trimming, and nothing follows it: "a\n".
  const Case cases[] = {
      {"a\n\n", "", "a"},     {"", "e\n", "e"},     {"a\n", "e\n", "a\ne"},
      {"a \r\n", "", "a \r"}, {"a", "\n\n", "a\n"}, {"", "", ""},
  };
  for (const Case& c : cases) {
    Result r;
    r.Stdout = c.out;
    r.Stderr = c.err;
    EXPECT_EQ(r.Output(), c.want) << c.out << "|" << c.err;
  }
}

TEST(Run, ExitStatusAndSeparateStreams) {
  const Result r = shell::Run(10s, "sh", {"-c", "printf out; printf err >&2; exit 3"});
  // Cmd is a plain join without quoting, so it is for display and cannot be pasted back into a
  // shell.
  EXPECT_EQ(r.Cmd, "sh -c printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_FALSE(r.OK());
  EXPECT_EQ(r.Stdout, "out");
  EXPECT_EQ(r.Stderr, "err");

  const Result ok = shell::Run(10s, "sh", {"-c", "exit 0"});
  EXPECT_TRUE(ok.OK());
  EXPECT_EQ(ok.Stderr, "");

  const Result silent = shell::Run(10s, "sh", {"-c", "exit 3"});
  EXPECT_EQ(silent.ExitCode, 3);
  // An ordinary failure status gets no note from the runner, even when the program wrote nothing.
  EXPECT_EQ(silent.Stderr, "");
}

TEST(Run, StandardInputIsTheNullDeviceAndLargeOutputIsKept) {
  // cat ends at once because it reads end of file from /dev/null. The 300000 bytes exceed the
  // 65536-byte read buffer, so the output has to be put together from several reads.
  const Result r = shell::Run(10s, "sh", {"-c", "cat; head -c 300000 /dev/zero | tr '\\0' x"});
  EXPECT_TRUE(r.OK());
  EXPECT_EQ(r.Stdout, std::string(300000, 'x'));
}

TEST(Run, TimeOutKillsAndNotes) {
  const auto start = Clock::now();
  // exec turns the shell into sleep, so the SIGKILL hits the only process that holds the pipes.
  // "fehl" has no line end, which makes exitCode insert one before its note.
  const Result r =
      shell::Run(300ms, "sh", {"-c", "printf 'halb'; printf 'fehl' >&2; exec sleep 30"});
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stdout, "halb");
  EXPECT_EQ(r.Stderr,
            "fehl\nZeitgrenze überschritten, der Befehl wurde abgebrochen (signal: killed)");
}

TEST(Run, TimeOutIsBoundedWhenAChildKeepsThePipesOpen) {
  // The program leaves a grandchild behind that holds both output pipes.
  const auto start = Clock::now();
  // The deadline kills the program by its pid, not its group, so the background sleep lives on
  // with both pipes open. Reading then stops 200 ms after the kill, at roughly 500 ms in all.
  const Result r = shell::Run(300ms, "sh", {"-c", "sleep 30 & sleep 30"});
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stderr, "Zeitgrenze überschritten, der Befehl wurde abgebrochen (signal: killed)");

  // The program itself exits at once; only the grandchild keeps the pipes.
  const auto start2 = Clock::now();
  const Result r2 = shell::Run(300ms, "sh", {"-c", "echo fertig; sleep 30 &"});
  EXPECT_LT(Clock::now() - start2, 5s);
  // The deadline still passes while collect waits for end of file, but the program had already
  // exited and is not killed. Its own status 0 therefore decides, and no note is added.
  EXPECT_EQ(r2.ExitCode, 0);
  EXPECT_EQ(r2.Stdout, "fertig\n");
}

TEST(Run, KilledFromOutside) {
  TempDir t;
  const std::string pidfile = t / "pid";
  std::thread killer([&] {
    // Tries for up to 5 s (500 times 10 ms).
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_for(10ms);
      if (FILE* f = fopen(pidfile.c_str(), "r")) {
        int pid = 0;
        const bool got = fscanf(f, "%d", &pid) == 1;
        fclose(f);
        // The shell creates the file before it writes the pid, so an empty read means try again. A
        // pid of 0 must never reach kill, which would signal the test's own process group.
        if (got && pid > 0) {
          kill(pid, SIGTERM);
          return;
        }
      }
    }
  });
  const Result r =
      shell::Run(20s, "sh", {"-c", "echo $$ > " + pidfile + "; printf x >&2; exec sleep 30"});
  killer.join();
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stderr, "x\nDer Befehl wurde von außen beendet (signal: terminated)");
}

// The step's signal (the flag a handler raises, here from another thread)
// ends the program's whole process group: SIGTERM first, SIGKILL for what
// outlives the grace. The run fails whatever the program made of SIGTERM,
// nothing it started survives it, and no run starts after the flag.
TEST(Run, InterruptEndsTheProcessGroup) {
  struct Case {
    const char* name;
    std::string trap;  // before the program announces itself
    std::string body;  // after it has written its grandchild's pid and "x"
    std::string note;
    // Bounds on the duration of the whole run. The first two cases must end well before the 2 s
    // grace is over; the last has to sit it out, with 100 ms of slack below.
    std::chrono::milliseconds min, max;
  };
  // An ignored signal stays ignored across fork and exec, so in the last case the sleeps shrug off
  // SIGTERM too and only the group's SIGKILL ends them.
  const Case cases[] = {
      {"ends at SIGTERM", "", "exec sleep 30", "signal: terminated", 0ms, 1500ms},
      {"exits 0 at SIGTERM", "trap 'exit 0' TERM; ", "while :; do :; done", "exit status 0", 0ms,
       1500ms},
      {"ignores SIGTERM", "trap '' TERM; ", "sleep 30 & wait; sleep 30", "signal: killed", 1900ms,
       5000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::atomic<bool> flag{false};
    std::thread raiser([&] {
      // The script writes the pid to "enkel.neu" and renames it, so "enkel" appears only with its
      // full content. The flag thus comes after the grandchild exists, or after about 5 s if it
      // never does.
      for (int i = 0; i < 500 && !std::ifstream(t / "enkel").good(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      flag.store(true);
    });
    const auto start = Clock::now();
    // A grandchild with its own pipes closed: only the group reaches it.
    const Result r = shell::Run(
        20s, "sh",
        {"-c", c.trap + "sleep 60 >/dev/null 2>&1 & echo $! > " + (t / "enkel.neu") + "; mv " +
                   (t / "enkel.neu") + " " + (t / "enkel") + "; printf x >&2; " + c.body},
        Lauf(&flag));
    // The thread uses this round's flag and TempDir by reference, so it must end before they go
    // out of scope.
    raiser.join();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.min);
    EXPECT_LT(took, c.max);
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_TRUE(r.Abgebrochen);
    EXPECT_EQ(r.Stderr, "x\nDer Befehl wurde von außen beendet (" + c.note + ")");
    int enkel = 0;
    std::ifstream(t / "enkel") >> enkel;
    ASSERT_GT(enkel, 0);
    // Gone, or a zombie that nobody has reaped yet.
    const auto lebt = [enkel] {
      std::ifstream stat("/proc/" + std::to_string(enkel) + "/stat");
      std::string pid, comm, state;
      // When the process is gone the file cannot be opened, the extraction fails and the result is
      // false.
      return stat >> pid >> comm >> state && state != "Z";
    };
    // Run reaps only its direct child, so the grandchild's death may show a little later; it gets
    // up to 1 s.
    for (int i = 0; i < 100 && lebt(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(lebt()) << "the grandchild outlived the interrupt";
  }

  std::atomic<bool> raised{true};
  TempDir t;
  const Result none = shell::Run(10s, "sh", {"-c", "touch " + (t / "lief")}, Lauf(&raised));
  EXPECT_EQ(none.ExitCode, -1);
  EXPECT_TRUE(none.Abgebrochen);
  EXPECT_EQ(none.Stderr, "nicht gestartet: der Lauf wurde abgebrochen");
  EXPECT_FALSE(std::ifstream(t / "lief").good());

  // Without the flag raised a run is an ordinary one, and the group a program
  // runs in is not the tool's own.
  std::atomic<bool> quiet{false};
  const Result own = shell::Run(10s, "sh", {"-c", "ps -o pgid= -p $$"}, Lauf(&quiet));
  EXPECT_TRUE(own.OK());
  EXPECT_FALSE(own.Abgebrochen);
  EXPECT_NE(std::stoi(own.Stdout), ::getpgrp());
}

TEST(Run, MissingAndUnstartablePrograms) {
  const Result r = shell::Run(10s, "marlox-gibt-es-nicht", {});
  // The blank after the name stays even without arguments.
  EXPECT_EQ(r.Cmd, "marlox-gibt-es-nicht ");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stderr, "exec: \"marlox-gibt-es-nicht\": executable file not found in $PATH");
  EXPECT_FALSE(Exists("marlox-gibt-es-nicht"));
  EXPECT_TRUE(Exists("sh"));

  TempDir t;
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. Mode 0755 gets the file past the lookup, so the failure comes from the start itself.
  marlox::testing::WriteFile(t / "kaputt",
                             "\x7f"
                             "ELF kein Programm",
                             0755);
  const Result bad = shell::Run(10s, t / "kaputt", {});
  EXPECT_EQ(bad.ExitCode, -1);
  EXPECT_EQ(bad.Stderr, "fork/exec " + (t / "kaputt") + ": exec format error");

  // A path with a slash skips the PATH search, and checkExecutable reports a directory as EACCES,
  // so nothing is spawned.
  const Result dir = shell::Run(10s, t.path(), {});
  EXPECT_EQ(dir.ExitCode, -1);
  EXPECT_EQ(dir.Stderr, "exec: \"" + t.path() + "\": permission denied");
}

TEST(Run, ProgramsInTheCurrentDirectoryAreNotRunThroughPath) {
  // A planted program in the working directory, reachable only through an
  // empty, "." or relative PATH element.
  TempDir t;
  WriteScript(t / "bin", "cscli", "touch '" + (t / "gelaufen") + "'\n");
  char alt[4096];
  ASSERT_NE(getcwd(alt, sizeof alt), nullptr);
  ASSERT_EQ(chdir((t / "bin").c_str()), 0);
  const std::string old_path = std::getenv("PATH");
  // From inside "bin", the element "../bin" leads back to the same directory. The lookup stops at
  // the first match and refuses it, rather than going on to later elements.
  for (const char* path : {"/usr/bin::/bin", "/usr/bin:.", "/usr/bin:../bin", ""}) {
    SCOPED_TRACE(path);
    setenv("PATH", path, 1);
    const Result r = shell::Run(10s, "cscli", {"collections", "list"});
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_EQ(r.Stderr,
              "exec: \"cscli\": cannot run executable found relative to current directory");
    EXPECT_FALSE(Exists("cscli"));
  }
  // A program found in an absolute element first still runs.
  setenv("PATH", "/usr/bin:/bin:.", 1);
  EXPECT_TRUE(shell::Run(10s, "sh", {"-c", "exit 0"}).OK());
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(chdir(alt), 0);
  struct stat st;
  EXPECT_NE(::stat((t / "gelaufen").c_str(), &st), 0) << "the planted program ran";
}

TEST(StartendeUnits, FindsUnitsOfStartingCalls) {
  using V = std::vector<std::string>;
  EXPECT_EQ(StartendeUnits({"restart", "nginx"}), V{"nginx"});
  EXPECT_EQ(StartendeUnits({"--quiet", "restart", "a", "b"}), (V{"a", "b"}));
  EXPECT_EQ(StartendeUnits({"enable", "--now", "x.service"}), V{"x.service"});
  EXPECT_EQ(StartendeUnits({"enable", "x.service"}), V{});
  EXPECT_EQ(StartendeUnits({"daemon-reload"}), V{});
  EXPECT_EQ(StartendeUnits({"reload", "nginx"}), V{});
  // Verbs are compared exactly, so a capital letter is enough to make the call no starting one.
  EXPECT_EQ(StartendeUnits({"Restart", "nginx"}), V{});
  EXPECT_EQ(StartendeUnits({}), V{});
}

TEST(Systemd, ClearsTheFailedStateBeforeStarting) {
  TempDir t;
  const std::string log = t / "log";
  // reset-failed exits with 5 here to show that its result does not keep the real call from
  // running or succeeding.
  WriteScript(t.path(), "systemctl",
              "echo \"$*\" >> " + log + "\ncase \"$1\" in reset-failed) exit 5;; esac\nexit 0\n");
  const marlox::testing::ScopedPath path(marlox::testing::PathWith(t.path()));

  EXPECT_TRUE(Systemd(10s, {"--quiet", "restart", "a", "b"}).OK());
  EXPECT_EQ(marlox::testing::ReadFile(log),
            "reset-failed a\nreset-failed b\n--quiet restart a b\n");

  // The script appends to the log, so it is removed before each new expectation.
  std::remove(log.c_str());
  Systemd(10s, {"enable", "x.service"});
  Systemd(10s, {"enable", "--now", "y.service"});
  EXPECT_EQ(marlox::testing::ReadFile(log),
            "enable x.service\nreset-failed y.service\nenable --now y.service\n");

  std::remove(log.c_str());
  EXPECT_TRUE(IsActive("nginx"));
  EXPECT_EQ(marlox::testing::ReadFile(log), "is-active --quiet nginx\n");
}

}  // namespace
}  // namespace marlox::shell
