// `marloxctl wanderung` as a process: listing, unknown steps and the self-test
// against a fake uname and a test os-release at its real path.
#include <gtest/gtest.h>

#include "base/text.h"
#include "support/prozess.h"
#include "wanderung/wanderung.h"

namespace marlox {
namespace {

using testing::RunMarloxctl;
using testing::TempDir;

const std::string kZweck =
    "Prüft den Weg von der Control Plane bis zum Node und meldet, worauf er läuft.";

std::string bekannt() { return text::Join(wanderung::Alle(), ", "); }

TEST(WanderungCmd, WithoutIdentifierListsTheKnownSteps) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"wanderung"}, {"wanderung", "--help", "x"}}) {
    const auto r = RunMarloxctl(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Aufruf: marloxctl wanderung <kennung>\nBekannt: " + bekannt() + "\n");
  }
  EXPECT_EQ(bekannt(),
            "W-001-selbsttest, W-002-nginx-dateigrenze, W-003-swapdatei, W-006-redis-nur-socket, "
            "W-007-crowdsec-kollektionen");
}

TEST(WanderungCmd, UnknownIdentifierFailsWithoutPurposeLine) {
  const auto r = RunMarloxctl({"wanderung", " W-004-gibt-es-nicht "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "die Wanderung \"W-004-gibt-es-nicht\" kennt diese Fassung des Agents nicht "
            "(bekannt: " +
                bekannt() + ")\n");
}

class Selbsttest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::MountNamespacesAvailable()) GTEST_SKIP() << testing::MountNamespaceReason();
  }
  testing::RunOutcome run(const std::string& os_release, const std::string& uname_body,
                          const std::string& kennung) {
    testing::WriteFile(t / "os-release", os_release);
    testing::WriteScript(t / "bin", "uname", uname_body);
    return testing::RunMarloxctlWithBinds({{t / "os-release", "/etc/os-release"}},
                                          {"wanderung", kennung},
                                          {{"PATH", testing::PathWith(t / "bin")}});
  }
  TempDir t;
};

TEST_F(Selbsttest, ReportsDistributionArchitectureAndKernel) {
  const auto r = run("PRETTY_NAME=\"Test\"\nID=debian\nVERSION_CODENAME=\"trixie\"\n",
                     "[ \"$*\" = -r ] || exit 9\necho ' 6.1.0-test '\n", " W-001-selbsttest ");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
#if defined(__x86_64__)
  EXPECT_EQ(r.out, " W-001-selbsttest : " + kZweck +
                       "\n"
                       "Distribution: debian trixie\n"
                       "Architektur:  amd64\n"
                       "Kernel:       6.1.0-test\n"
                       "Es wurde nichts verändert.\n");
#endif
}

TEST_F(Selbsttest, FailingUnameAndEmptyOsReleaseOnlyChangeTheirLines) {
  const auto r = run("", "echo 'uname: kaputt' >&2\nexit 1\n", "W-001-selbsttest");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto lines = text::Split(r.out, '\n');
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[1], "Distribution:  ");
  EXPECT_EQ(lines[3], "Kernel:       nicht ermittelbar -- uname: kaputt");
  EXPECT_EQ(lines[4], "Es wurde nichts verändert.");
}

// A signal while the step waits for a program: the program is ended, the
// step finishes its report, and the command names the signal. The fake
// sends the signal to its parent, the tool, while it runs.
TEST_F(Selbsttest, SignalDuringAProgramEndsItAndNamesTheSignal) {
  struct Fall {
    const char* name;
    int status;
  };
  for (const Fall& f : {Fall{"INT", 130}, Fall{"TERM", 143}, Fall{"HUP", 129}}) {
    SCOPED_TRACE(f.name);
    const auto r = run("ID=debian\n", std::string("kill -") + f.name + " $PPID\nexec sleep 30\n",
                       "W-001-selbsttest");
    EXPECT_EQ(r.err, std::string("Abgebrochen durch SIG") + f.name + ".\n");
    EXPECT_EQ(r.status, f.status);
    const auto lines = text::Split(r.out, '\n');
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[3],
              "Kernel:       nicht ermittelbar -- Der Befehl wurde von außen beendet (signal: "
              "terminated)");
    EXPECT_EQ(lines[4], "Es wurde nichts verändert.");
  }
}

// A reader that goes away stops nothing: the step runs to its end (the
// fake uname is still called after the reader has gone) and the command
// ends with the write failure.
TEST_F(Selbsttest, ReaderThatGoesAwayEndsTheCommandWithTheWriteFailure) {
  testing::WriteFile(t / "os-release", "ID=debian\n");
  testing::WriteScript(t / "bin", "uname", "sleep 0.5\necho 6.1.0 > '" + (t / "lief") + "'\n");
  const auto r = testing::RunMarloxctlWithBinds(
      {{t / "os-release", "/etc/os-release"}}, {"wanderung", "W-001-selbsttest"},
      {{"PATH", testing::PathWith(t / "bin")}}, false,
      {"bash", "-c", "\"$0\" \"$@\" | head -c 0; exit ${PIPESTATUS[0]}"});
  EXPECT_EQ(r.err, "Die Ausgabe ließ sich nicht schreiben: write /dev/stdout: broken pipe\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::ReadFile(t / "lief"), "6.1.0\n");
}

}  // namespace
}  // namespace marlox
