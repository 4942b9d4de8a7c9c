// The step "W-007-crowdsec-kollektionen" run through the built marloxctl,
// with fake cscli and systemctl as the only programs on PATH; where the step
// keeps its mark, /var/lib, is a temporary directory in a private mount
// namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/prozess.h"

namespace marlox::crowdsec {
namespace {

namespace mt = marlox::testing;

constexpr const char* kPurpose =
    "W-007-crowdsec-kollektionen: Richtet fehlende CrowdSec-Kollektionen aus dem Hub ein -- auf "
    "bestehenden Nodes crowdsecurity/dovecot -- und lädt CrowdSec neu. Ohne sie sperrt CrowdSec "
    "nicht, wer über IMAP oder POP3 Passwörter rät. Ein Node ohne CrowdSec bleibt unverändert.\n";

TEST(CrowdsecE2E, InstallsTheMissingCollectionAndReloads) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << "no mount namespaces";
  mt::TempDir t;
  const std::string log = t / "log";
  const std::string logging = "printf '%s\\n' \"$0 $*\" >> '" + log + "'\n";
  mt::WriteScript(t / "bin", "systemctl", logging + "exit 0\n");
  mt::WriteScript(
      t / "bin", "cscli",
      logging +
          "[ \"$2\" = list ] && printf '%s' '{\"collections\":[{\"name\":\"crowdsecurity/nginx\"},"
          "{\"name\":\"crowdsecurity/apache2\"},{\"name\":\"crowdsecurity/sshd\"},"
          "{\"name\":\"crowdsecurity/postfix\"},{\"name\":\"crowdsecurity/wordpress\"},"
          "{\"name\":\"crowdsecurity/base-http-scenarios\"},{\"name\":\"crowdsecurity/"
          "http-cve\"}]}'\n"
          "exit 0\n");
  // The namespace set-up itself needs a shell and mount.
  ASSERT_EQ(::symlink("/bin/sh", (t / "bin/sh").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/mount", (t / "bin/mount").c_str()), 0);
  std::filesystem::create_directory(t / "varlib");
  const auto o = mt::RunMarloxctlWithBinds({{t / "varlib", "/var/lib"}},
                                           {"wanderung", "W-007-crowdsec-kollektionen"},
                                           {{"PATH", t / "bin"}});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            std::string(kPurpose) + "Eingerichtet: crowdsecurity/dovecot\nCrowdSec neu geladen.\n");
  EXPECT_EQ(o.status, 0);
  const std::string b = t / "bin/";
  EXPECT_EQ(mt::ReadFile(log),
            b + "systemctl is-active --quiet crowdsec\n" + b + "cscli collections list -o json\n" +
                b + "cscli collections install crowdsecurity/dovecot\n" + b +
                "systemctl reset-failed crowdsec\n" + b + "systemctl reload-or-restart crowdsec\n");
  // The mark was there during the installs and is gone after the reload.
  EXPECT_TRUE(std::filesystem::is_directory(t / "varlib/marlox/offen"));
  EXPECT_TRUE(std::filesystem::is_empty(t / "varlib/marlox/offen"));
}

// A signal during an install: cscli is ended, no further collection is
// tried and CrowdSec is not reloaded; the mark stays, so the next ordinary
// run installs the rest and reloads.
TEST(CrowdsecE2E, SignalDuringAnInstallStopsTheStep) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << "no mount namespaces";
  for (const auto& [sig, status] : {std::pair{"INT", 130}, std::pair{"TERM", 143}}) {
    SCOPED_TRACE(sig);
    mt::TempDir t;
    const std::string log = t / "log";
    const std::string logging = "printf '%s\\n' \"$*\" >> '" + log + "'\n";
    const std::string listing =
        "{\"collections\":[{\"name\":\"crowdsecurity/nginx\"},{\"name\":\"crowdsecurity/"
        "apache2\"},{\"name\":\"crowdsecurity/sshd\"},{\"name\":\"crowdsecurity/postfix\"},"
        "{\"name\":\"crowdsecurity/base-http-scenarios\"},{\"name\":\"crowdsecurity/"
        "http-cve\"}]}";
    mt::WriteScript(t / "bin", "systemctl", logging + "exit 0\n");
    mt::WriteScript(t / "bin", "cscli",
                    logging + "[ \"$2\" = list ] && { printf '%s' '" + listing +
                        "'; exit 0; }\n"
                        "[ -e '" +
                        (t / "ruhig") + "' ] || { kill -" + sig +
                        " $PPID; exec /bin/sleep 30; }\n"
                        "exit 0\n");
    ASSERT_EQ(::symlink("/bin/sh", (t / "bin/sh").c_str()), 0);
    ASSERT_EQ(::symlink("/usr/bin/mount", (t / "bin/mount").c_str()), 0);
    std::filesystem::create_directory(t / "varlib");
    const auto lauf = [&] {
      return mt::RunMarloxctlWithBinds({{t / "varlib", "/var/lib"}},
                                       {"wanderung", "W-007-crowdsec-kollektionen"},
                                       {{"PATH", t / "bin"}});
    };
    auto o = lauf();
    EXPECT_EQ(o.out,
              std::string(kPurpose) + "Der Befehl wurde von außen beendet (signal: terminated)");
    EXPECT_EQ(o.err, std::string("Abgebrochen durch SIG") + sig + ".\n");
    EXPECT_EQ(o.status, status);
    EXPECT_EQ(mt::ReadFile(log),
              "is-active --quiet crowdsec\ncollections list -o json\n"
              "collections install crowdsecurity/dovecot\n");
    EXPECT_TRUE(std::filesystem::exists(t / "varlib/marlox/offen/W-007-crowdsec-kollektionen"));

    // The next run, uninterrupted, installs both and reloads.
    mt::WriteFile(t / "ruhig", "");
    std::filesystem::remove(log);
    o = lauf();
    EXPECT_EQ(o.out, std::string(kPurpose) +
                         "Eingerichtet: crowdsecurity/dovecot\nEingerichtet: "
                         "crowdsecurity/wordpress\nCrowdSec neu geladen.\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(std::filesystem::exists(t / "varlib/marlox/offen/W-007-crowdsec-kollektionen"));
  }
}

TEST(CrowdsecE2E, FailedListingGoesToStandardError) {
  mt::TempDir t;
  mt::WriteScript(t / "bin", "systemctl", "exit 0\n");
  mt::WriteScript(t / "bin", "cscli", "echo 'no hub' >&2\nexit 1\n");
  const auto o = mt::RunMarloxctlWithBinds({}, {"wanderung", "W-007-crowdsec-kollektionen"},
                                           {{"PATH", t / "bin"}});
  EXPECT_EQ(o.out, kPurpose);
  EXPECT_EQ(o.err, "Die Kollektionen konnten nicht gelesen werden: no hub\n");
  EXPECT_EQ(o.status, 1);
}

}  // namespace
}  // namespace marlox::crowdsec
