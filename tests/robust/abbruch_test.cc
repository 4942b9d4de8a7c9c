// Outside programs killed from outside while a step waits for them: the run
// comes back as a failure with the runner's note, the step stops where its
// failure handling says, and nothing half-done is left that it would undo.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "support/prozess.h"
#include "swap/swap.h"
#include "umgebung.h"

namespace marlox {
namespace {

namespace mt = marlox::testing;

constexpr const char* kCrowdsecZweck =
    "W-007-crowdsec-kollektionen: Richtet fehlende CrowdSec-Kollektionen aus dem Hub ein -- auf "
    "bestehenden Nodes crowdsecurity/dovecot -- und lädt CrowdSec neu. Ohne sie sperrt CrowdSec "
    "nicht, wer über IMAP oder POP3 Passwörter rät. Ein Node ohne CrowdSec bleibt unverändert.\n";

constexpr const char* kSieben =
    "{\"collections\":[{\"name\":\"crowdsecurity/nginx\"},{\"name\":\"crowdsecurity/apache2\"},"
    "{\"name\":\"crowdsecurity/sshd\"},{\"name\":\"crowdsecurity/postfix\"},"
    "{\"name\":\"crowdsecurity/wordpress\"},{\"name\":\"crowdsecurity/base-http-scenarios\"},"
    "{\"name\":\"crowdsecurity/http-cve\"}]}";

// The step through the built binary; the fake that hangs is killed by the
// test as soon as it has announced itself.
TEST(AbbruchVonAussen, CrowdsecStepStopsWithTheRunnersNote) {
  struct Fall {
    const char* name;
    std::string install, reload;  // shell bodies of the two calls
    int signal;
    std::string out, err;
  };
  mt::TempDir t;
  const std::string haengen = mt::PidMelden(t / "pid") + "exec /bin/sleep 30\n";
  const Fall faelle[] = {
      {"install killed", "echo 'Hub wird geladen'\n" + haengen, "exit 0\n", SIGKILL,
       std::string(kCrowdsecZweck) +
           "Hub wird geladen\nDer Befehl wurde von außen beendet (signal: killed)",
       "die CrowdSec-Kollektion crowdsecurity/dovecot ließ sich nicht einrichten\n"},
      // A child of the killed program still holds its output open: the run
      // ends when that child has ended, not at the step's time-out.
      {"install killed, its child keeps the output", "/bin/sleep 2 &\n" + haengen, "exit 0\n",
       SIGKILL, std::string(kCrowdsecZweck) + "Der Befehl wurde von außen beendet (signal: killed)",
       "die CrowdSec-Kollektion crowdsecurity/dovecot ließ sich nicht einrichten\n"},
      {"reload terminated", "exit 0\n", haengen, SIGTERM,
       std::string(kCrowdsecZweck) + "Eingerichtet: crowdsecurity/dovecot\n"
                                     "Der Befehl wurde von außen beendet (signal: terminated)",
       "CrowdSec ließ sich nach dem Einrichten nicht neu laden\n"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    ::unlink((t / "pid").c_str());
    mt::WriteScript(t / "bin", "cscli",
                    "[ \"$2\" = list ] && { printf '%s' '" + std::string(kSieben) +
                        "'; exit 0; }\n" + f.install);
    mt::WriteScript(t / "bin", "systemctl",
                    "[ \"$1\" = reload-or-restart ] || exit 0\n" + f.reload);
    mt::RunOutcome o;
    {
      mt::Toeter toeter(t / "pid", f.signal);
      o = mt::RunMarloxctlWithBinds({}, {"wanderung", "W-007-crowdsec-kollektionen"},
                                    {{"PATH", t / "bin"}});
    }
    EXPECT_EQ(o.out, f.out);
    EXPECT_EQ(o.err, f.err);
    EXPECT_EQ(o.status, 1);
  }
}

// mkswap killed: the swap file is removed again, so the step can run anew.
TEST(AbbruchVonAussen, KilledMkswapRemovesTheSwapFile) {
  mt::TempDir t;
  const swap::Pfade pfade{.meminfo = t / "meminfo",
                          .swapdatei = t / "marlox.swap",
                          .wurzel = t.path(),
                          .fstab = t / "fstab",
                          .sysctl = t / "90-marlox-swap.conf",
                          // As much free space as a swap file of 1 GiB needs, whatever this
                          // machine has.
                          .frei = [](const std::string&) { return 4 * swap::kMindestgroesse; }};
  mt::WriteFile(t / "meminfo", "MemTotal: 2097152 kB\nSwapTotal: 0 kB\n");
  mt::WriteFile(t / "fstab", "");
  mt::WriteScript(t / "bin", "systemd-detect-virt", "exit 1\n");
  mt::WriteScript(t / "bin", "findmnt", "echo ext4\n");
  mt::WriteScript(t / "bin", "fallocate", "exit 0\n");
  mt::WriteScript(t / "bin", "mkswap", mt::PidMelden(t / "pid") + "exec /bin/sleep 30\n");
  mt::WriteScript(t / "bin", "swapon", "echo swapon lief >&2; exit 0\n");
  Report r;
  {
    const mt::ScopedPath pfad(mt::PathWith(t / "bin"));
    mt::Toeter toeter(t / "pid", SIGKILL);
    r = swap::Sicherstellen(pfade);
  }
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), "mkswap ist fehlgeschlagen");
  EXPECT_EQ(r.text, "Der Befehl wurde von außen beendet (signal: killed)\n");
  struct stat st;
  EXPECT_NE(::lstat((t / "marlox.swap").c_str(), &st), 0);
  EXPECT_EQ(mt::ReadFile(t / "fstab"), "");
}

}  // namespace
}  // namespace marlox
