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

// Printed ahead of the step's own output in a run and in a preview, also when the step then fails,
// so each expected standard output here begins with it.
constexpr const char* kPurpose =
    "W-007-crowdsec-kollektionen: Richtet fehlende CrowdSec-Kollektionen aus dem Hub ein -- auf "
    "bestehenden Nodes crowdsecurity/dovecot -- und lädt CrowdSec neu. Ohne sie sperrt CrowdSec "
    "nicht, wer über IMAP oder POP3 Passwörter rät. Ein Node ohne CrowdSec bleibt unverändert.\n";

TEST(CrowdsecE2E, InstallsTheMissingCollectionAndReloads) {
  // The step keeps its mark below /var/lib, and these tests redirect that with a bind mount, which
  // needs a mount namespace.
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  mt::TempDir t;
  const std::string log = t / "log";
  // `$0` holds the full path the program was found under, so the log proves that the fakes were
  // run. Both write to one file, which keeps the order of calls across the two programs.
  const std::string logging = "printf '%s\\n' \"$0 $*\" >> '" + log + "'\n";
  mt::WriteScript(t / "bin", "systemctl", logging + "exit 0\n");
  // Seven of the eight wanted collections are listed; only dovecot is missing. An install has
  // another second argument than `list`, so it prints nothing and succeeds.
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
  // Starts empty, so the `marlox/offen` found at the end was made by the step itself.
  std::filesystem::create_directory(t / "varlib");
  const auto o = mt::RunMarloxctlWithBinds({{t / "varlib", "/var/lib"}},
                                           {"wanderung", "W-007-crowdsec-kollektionen"},
                                           {{"PATH", t / "bin"}});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            std::string(kPurpose) + "Eingerichtet: crowdsecurity/dovecot\nCrowdSec neu geladen.\n");
  EXPECT_EQ(o.status, 0);
  const std::string b = t / "bin/";
  // The whole log is compared: a second listing, an install of something already there or a reload
  // ahead of the install would all fail here.
  EXPECT_EQ(mt::ReadFile(log),
            b + "systemctl is-active --quiet crowdsec\n" + b + "cscli collections list -o json\n" +
                b + "cscli collections install crowdsecurity/dovecot\n" + b +
                "systemctl reset-failed crowdsec\n" + b + "systemctl reload-or-restart crowdsec\n");
  // The mark was there during the installs and is gone after the reload.
  EXPECT_TRUE(std::filesystem::is_directory(t / "varlib/marlox/offen"));
  // Only the mark is removed; the directory that held it stays.
  EXPECT_TRUE(std::filesystem::is_empty(t / "varlib/marlox/offen"));
}

// A signal during an install: cscli is ended, no further collection is
// tried and CrowdSec is not reloaded; the mark stays, so the next ordinary
// run installs the rest and reloads.
TEST(CrowdsecE2E, SignalDuringAnInstallStopsTheStep) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  // The status is 128 plus the signal number: 128 + 2 for SIGINT, 128 + 15 for SIGTERM.
  for (const auto& [sig, status] : {std::pair{"INT", 130}, std::pair{"TERM", 143}}) {
    SCOPED_TRACE(sig);
    mt::TempDir t;
    const std::string log = t / "log";
    const std::string logging = "printf '%s\\n' \"$*\" >> '" + log + "'\n";
    // Dovecot and wordpress are both missing. With one alone, the test could not tell whether a
    // further install would have been begun after the signal.
    const std::string listing =
        "{\"collections\":[{\"name\":\"crowdsecurity/nginx\"},{\"name\":\"crowdsecurity/"
        "apache2\"},{\"name\":\"crowdsecurity/sshd\"},{\"name\":\"crowdsecurity/postfix\"},"
        "{\"name\":\"crowdsecurity/base-http-scenarios\"},{\"name\":\"crowdsecurity/"
        "http-cve\"}]}";
    mt::WriteScript(t / "bin", "systemctl", logging + "exit 0\n");
    // Until the file `ruhig` exists, an install signals its parent and then waits to be ended.
    // `exec` puts sleep in the shell's place, so ending that process leaves no sleep running on
    // its own. The path is absolute because PATH holds no sleep.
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
    // `terminated` stands here for SIGINT too: it tells how cscli was ended, while the signal
    // marloxctl received is named on standard error.
    EXPECT_EQ(o.out,
              std::string(kPurpose) + "Der Befehl wurde von außen beendet (signal: terminated)");
    EXPECT_EQ(o.err, std::string("Abgebrochen durch SIG") + sig + ".\n");
    EXPECT_EQ(o.status, status);
    // Ends with the first install: neither wordpress nor a reload follows.
    EXPECT_EQ(mt::ReadFile(log),
              "is-active --quiet crowdsec\ncollections list -o json\n"
              "collections install crowdsecurity/dovecot\n");
    EXPECT_TRUE(std::filesystem::exists(t / "varlib/marlox/offen/W-007-crowdsec-kollektionen"));

    // The next run, uninterrupted, installs both and reloads.
    mt::WriteFile(t / "ruhig", "");
    std::filesystem::remove(log);
    // The listing is fixed and still lacks dovecot, so this run installs it again along with
    // wordpress.
    o = lauf();
    EXPECT_EQ(o.out, std::string(kPurpose) +
                         "Eingerichtet: crowdsecurity/dovecot\nEingerichtet: "
                         "crowdsecurity/wordpress\nCrowdSec neu geladen.\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(std::filesystem::exists(t / "varlib/marlox/offen/W-007-crowdsec-kollektionen"));
  }
}

// Nothing is bound over /var/lib here: the run ends at the failed listing, ahead of the first
// install and so of the mark written before it.
TEST(CrowdsecE2E, FailedListingGoesToStandardError) {
  mt::TempDir t;
  mt::WriteScript(t / "bin", "systemctl", "exit 0\n");
  mt::WriteScript(t / "bin", "cscli", "echo 'no hub' >&2\nexit 1\n");
  const auto o = mt::RunMarloxctlWithBinds({}, {"wanderung", "W-007-crowdsec-kollektionen"},
                                           {{"PATH", t / "bin"}});
  EXPECT_EQ(o.out, kPurpose);
  // `no hub` is what the fake wrote to standard error; `Collections` appends it to its own message
  // through `Output()`.
  EXPECT_EQ(o.err, "Die Kollektionen konnten nicht gelesen werden: no hub\n");
  EXPECT_EQ(o.status, 1);
}

// The preview through the built binary: the exact lines and status 3 on a
// node that lacks a collection, status 0 after the run; a directory planted
// at the mark refuses the run and the preview alike with status 1, and stays.
TEST(CrowdsecE2E, PreviewThenRunThenPreview) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  mt::TempDir t;
  // `da` is the fake's memory, one installed collection per line, so that a later call sees what
  // an earlier one installed.
  const std::string log = t / "log", da = t / "installiert";
  mt::WriteFile(
      da,
      "crowdsecurity/nginx\ncrowdsecurity/apache2\ncrowdsecurity/sshd\n"
      "crowdsecurity/postfix\ncrowdsecurity/wordpress\ncrowdsecurity/base-http-scenarios\n"
      "crowdsecurity/http-cve\n");
  mt::WriteLoggingScript(t / "bin", "systemctl", log, "exit 0");
  // For `collections install NAME` the name is `$3` and is appended to `da`. Any other call prints
  // the file as JSON; `s` is empty for the first entry and a comma from the second on, which puts
  // commas between the entries only.
  mt::WriteLoggingScript(t / "bin", "cscli", log,
                         "if [ \"$2\" = install ]; then echo \"$3\" >> '" + da +
                             "'; exit 0; fi\n"
                             "printf '{\"collections\":['; s=\n"
                             "while read -r n; do printf '%s{\"name\":\"%s\"}' \"$s\" \"$n\"; s=,; "
                             "done < '" +
                             da + "'\nprintf ']}'");
  ASSERT_EQ(::symlink("/bin/sh", (t / "bin/sh").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/mount", (t / "bin/mount").c_str()), 0);
  std::filesystem::create_directory(t / "varlib");
  const auto marloxctl = [&](std::vector<std::string> args) {
    // Each call starts a fresh log, so the comparisons below cover one run each.
    std::filesystem::remove(log);
    return mt::RunMarloxctlWithBinds({{t / "varlib", "/var/lib"}}, args, {{"PATH", t / "bin"}});
  };
  const std::vector<std::string> vorschau = {"wanderung", "vorschau",
                                             "W-007-crowdsec-kollektionen"};
  const std::string marke = "/var/lib/marlox/offen/W-007-crowdsec-kollektionen";

  auto o = marloxctl(vorschau);
  // The four changes are the mark written, one install, the reload and the mark removed. The mark
  // appears as the diff of a new one-line file, under the path seen inside the namespace.
  EXPECT_EQ(o.out, std::string(kPurpose) + "würde schreiben: " + marke + "\n--- /dev/null\n+++ " +
                       marke +
                       "\n@@ -0,0 +1 @@\n+CrowdSec ist noch neu zu laden.\n"
                       "würde ausführen: cscli collections install crowdsecurity/dovecot\n"
                       "würde ausführen: systemctl reload-or-restart crowdsec\n"
                       "würde entfernen: " +
                       marke + "\nDer Lauf würde 4 Änderung(en) vornehmen.\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 3);
  // The preview asks the same two questions as a run and stops there.
  EXPECT_EQ(mt::ReadFile(log),
            "systemctl is-active --quiet crowdsec\ncscli collections list -o json\n");
  // Not even the directories for the mark were made.
  EXPECT_TRUE(std::filesystem::is_empty(t / "varlib"));

  o = marloxctl({"wanderung", "W-007-crowdsec-kollektionen"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The run added dovecot to `da`, so the same preview now finds nothing missing and no mark left
  // over.
  o = marloxctl(vorschau);
  EXPECT_EQ(o.out, std::string(kPurpose) +
                       "Nichts zu tun: Alle Kollektionen sind eingerichtet. Es wurde nichts "
                       "verändert.\n");
  EXPECT_EQ(o.status, 0);

  // By now every wanted collection is installed, so the refusal comes from the directory at the
  // mark's name alone.
  std::filesystem::create_directories(t / "varlib/marlox/offen/W-007-crowdsec-kollektionen");
  for (const auto& args : {vorschau, {"wanderung", "W-007-crowdsec-kollektionen"}}) {
    SCOPED_TRACE(args[1]);
    o = marloxctl(args);
    // The run has two arguments, the preview three.
    const bool lauf = args.size() == 2;
    // For the preview the refusal is its result and goes to standard output; for the run it is an
    // error and goes to standard error.
    EXPECT_EQ(o.out, std::string(kPurpose) + (lauf ? ""
                                                   : "Der Lauf würde scheitern: " + marke +
                                                         " ist keine reguläre Datei\n"));
    EXPECT_EQ(o.err, lauf ? marke + " ist keine reguläre Datei\n" : "");
    EXPECT_EQ(o.status, 1);
    // Neither an install nor a reload was begun.
    EXPECT_EQ(mt::ReadFile(log),
              "systemctl is-active --quiet crowdsec\ncscli collections list -o json\n");
    EXPECT_TRUE(std::filesystem::is_empty(t / "varlib/marlox/offen/W-007-crowdsec-kollektionen"));
  }
}

}  // namespace
}  // namespace marlox::crowdsec
