/*
 * Runs KollektionenSicherstellen against shell scripts that play cscli and systemctl, and checks
 * the JSON reader detail::namenLesen directly. What the step did is judged by its report text, its
 * error and the logged calls. Fakes, log and mark live in one temporary directory per test, so a
 * second run within a test meets the mark the first one left; the log is deleted between runs
 * where only the later calls are to be compared.
 */
#include "crowdsec/crowdsec.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "crowdsec/intern.h"
#include "support/prozess.h"

namespace marlox::crowdsec {
namespace {

namespace mt = marlox::testing;

// Names are pasted in without JSON escaping, so they must hold no quote or backslash. The extra
// "status" field makes the reader skip a key it does not use.
std::string listing(const std::vector<std::string>& names) {
  std::string json = R"({"collections":[)";
  for (std::size_t i = 0; i < names.size(); ++i) {
    json += (i ? "," : "") + std::string(R"({"name":")") + names[i] + R"(","status":"enabled"})";
  }
  return json + "]}";
}

std::vector<std::string> allWanted() { return {kGewuenscht.begin(), kGewuenscht.end()}; }

/// Fake cscli and systemctl, alone on PATH, logging every call.
class KollektionenTest : public ::testing::Test {
 protected:
  // By default the unit is active and the reload succeeds, since this one script answers every
  // systemctl call; a test that needs otherwise writes the fake anew.
  void SetUp() override { Systemctl("exit 0"); }

  void Fake(const std::string& name, const std::string& body) {
    mt::WriteLoggingScript(t_ / "bin", name, t_ / "log", body);
  }
  void Systemctl(const std::string& body) { Fake("systemctl", body); }
  /// cscli answering the listing with `reply` (status `list_rc`); installs
  /// say so and succeed, except for `broken`.
  void Cscli(const std::string& reply, int list_rc = 0, const std::string& broken = "") {
    // The reply stands between single quotes in the script and so must not contain one itself.
    // printf '%s' passes backslashes and percent signs on as they are.
    Fake("cscli", "if [ \"$2\" = list ]; then printf '%s' '" + reply + "'; exit " +
                      std::to_string(list_rc) +
                      "; fi\n"
                      "if [ \"$3\" = '" +
                      broken +
                      "' ]; then echo \"hub: $3 fehlt\" >&2; exit 1; fi\n"
                      "echo \"installed $3\"\n");
  }
  // The log does not exist before the first fake runs; that case reads as no calls.
  std::string Log() { return mt::ReadFileIfAny(t_ / "log"); }

  // Must stay the first member: p_ and path_ are built from it, and as members are destroyed in
  // reverse order, the directory outlives both.
  mt::TempDir t_;
  const Pfade p_{.offen = t_ / "offen"};
  const mt::ScopedPath path_{t_ / "bin"};  // the fakes alone
};

constexpr const char* kListCall = "cscli collections list -o json\n";
constexpr const char* kActiveCall = "systemctl is-active --quiet crowdsec\n";
// One Reload() makes both calls, the reset coming first.
constexpr const char* kReloadCalls =
    "systemctl reset-failed crowdsec\nsystemctl reload-or-restart crowdsec\n";

TEST_F(KollektionenTest, NodeWithoutCrowdSecStaysUnchanged) {
  const std::string line =
      "CrowdSec ist auf diesem Node nicht eingerichtet. Es wurde nichts verändert.\n";
  // No cscli at all: the unit is not even asked.
  Report r = KollektionenSicherstellen(p_);
  EXPECT_EQ(r.text, line);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(Log(), "");

  // cscli there, unit inactive: cscli never runs.
  Cscli(listing({}));
  // systemctl is-active exits with 3 for a unit that is not running.
  Systemctl("exit 3");
  r = KollektionenSicherstellen(p_);
  EXPECT_EQ(r.text, line);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(Log(), kActiveCall);
}

TEST_F(KollektionenTest, AllInstalledChangesNothing) {
  std::vector<std::string> names = allWanted();
  // An installed collection nobody asked for is neither reported nor touched.
  names.push_back("crowdsecurity/linux");
  Cscli(listing(names));
  const Report r = KollektionenSicherstellen(p_);
  EXPECT_EQ(r.text, "Alle Kollektionen sind eingerichtet. Es wurde nichts verändert.\n");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(Log(), std::string(kActiveCall) + kListCall);
}

TEST_F(KollektionenTest, InstallsTheMissingOneAndReloads) {
  std::vector<std::string> names = allWanted();
  names.erase(names.begin() + 4);            // crowdsecurity/dovecot
  names.push_back("CrowdSecurity/Dovecot");  // letter case counts
  Cscli(listing(names));
  // Speaks only on the reload. The same script also answers is-active and reset-failed, and exit 0
  // keeps those succeeding.
  Systemctl("[ \"$1\" = reload-or-restart ] && echo neu geladen\nexit 0");
  const Report r = KollektionenSicherstellen(p_);
  // The final newline of a program's output is not in the report, so the step's own line follows
  // directly on the same line.
  EXPECT_EQ(r.text,
            "installed crowdsecurity/dovecotEingerichtet: crowdsecurity/dovecot\n"
            "neu geladenCrowdSec neu geladen.\n");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(Log(), std::string(kActiveCall) + kListCall +
                       "cscli collections install crowdsecurity/dovecot\n" + kReloadCalls);
}

// A reply that is valid but names no collections, be the key absent or null, means that nothing is
// installed; all eight are then missing and are installed in the order of kGewuenscht.
TEST_F(KollektionenTest, ReplyWithoutCollectionsInstallsAllInOrder) {
  for (const std::string reply : {"{}", R"({"collections":null})", "null", R"({"parsers":[]})"}) {
    SCOPED_TRACE(reply);
    // The rounds share one directory. The mark needs no such clearing, as each successful round
    // removes its own.
    std::filesystem::remove(t_ / "log");
    Cscli(reply);
    const Report r = KollektionenSicherstellen(p_);
    std::string text, calls = std::string(kActiveCall) + kListCall;
    for (std::string_view name : kGewuenscht) {
      text += "installed " + std::string(name) + "Eingerichtet: " + std::string(name) + "\n";
      calls += "cscli collections install " + std::string(name) + "\n";
    }
    EXPECT_EQ(r.text, text + "CrowdSec neu geladen.\n");
    EXPECT_TRUE(r.error.ok());
    EXPECT_EQ(Log(), calls + kReloadCalls);
  }
}

TEST_F(KollektionenTest, FailedInstallStopsBeforeTheRestAndTheReload) {
  std::vector<std::string> names = allWanted();
  // Erased from the back, so that the earlier positions still hold: index 7 first, then the
  // half-open range 3 to 5, which is 3 and 4.
  names.erase(names.begin() + 7);                     // http-cve
  names.erase(names.begin() + 3, names.begin() + 5);  // postfix, dovecot
  // Missing are postfix, dovecot and http-cve, in this order. The middle one fails, which shows
  // both that the install before it stands and that the one after it is not tried.
  Cscli(listing(names), 0, "crowdsecurity/dovecot");
  const Report r = KollektionenSicherstellen(p_);
  EXPECT_EQ(r.text,
            "installed crowdsecurity/postfixEingerichtet: crowdsecurity/postfix\n"
            "hub: crowdsecurity/dovecot fehlt");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(),
            "die CrowdSec-Kollektion crowdsecurity/dovecot ließ sich nicht einrichten");
  EXPECT_EQ(Log(), std::string(kActiveCall) + kListCall +
                       "cscli collections install crowdsecurity/postfix\n"
                       "cscli collections install crowdsecurity/dovecot\n");
}

TEST_F(KollektionenTest, FailedReload) {
  std::vector<std::string> names = allWanted();
  names.pop_back();
  Cscli(listing(names));
  // Only the reload may fail here: were is-active to fail as well, the step would take the node
  // for one without CrowdSec and stop early.
  Systemctl("[ \"$1\" = reload-or-restart ] && { echo 'Job failed' >&2; exit 1; }\nexit 0");
  const Report r = KollektionenSicherstellen(p_);
  EXPECT_EQ(r.text,
            "installed crowdsecurity/http-cveEingerichtet: crowdsecurity/http-cve\nJob failed");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), "CrowdSec ließ sich nach dem Einrichten nicht neu laden");
}

// A run that installed and did not reload (a failed or killed reload) leaves
// its mark; the next run reloads although nothing is missing, and the one
// after that finds nothing to do.
TEST_F(KollektionenTest, MarkOfAnUnfinishedRunBringsTheReload) {
  std::vector<std::string> names = allWanted();
  names.pop_back();
  Cscli(listing(names));
  Systemctl("[ \"$1\" = reload-or-restart ] && exit 1\nexit 0");
  Report r = KollektionenSicherstellen(p_);
  ASSERT_FALSE(r.error.ok());
  // The install succeeded but the reload did not, so the step returned before removing its mark.
  EXPECT_EQ(mt::ReadFile(Marke(p_)), "CrowdSec ist noch neu zu laden.\n");

  std::filesystem::remove(t_ / "log");
  // Now nothing is missing, which leaves the mark as the only possible reason for a reload.
  Cscli(listing(allWanted()));
  Systemctl("exit 0");
  r = KollektionenSicherstellen(p_);
  EXPECT_EQ(r.text,
            "Ein früherer Lauf endete vor dem Neuladen; CrowdSec wird jetzt neu geladen.\n"
            "CrowdSec neu geladen.\n");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(Log(), std::string(kActiveCall) + kListCall + kReloadCalls);
  EXPECT_FALSE(std::filesystem::exists(Marke(p_)));

  std::filesystem::remove(t_ / "log");
  r = KollektionenSicherstellen(p_);
  EXPECT_EQ(r.text, "Alle Kollektionen sind eingerichtet. Es wurde nichts verändert.\n");
  EXPECT_EQ(Log(), std::string(kActiveCall) + kListCall);
}

TEST_F(KollektionenTest, NoInstallWithoutTheMark) {
  // A plain file where the directory of the mark belongs makes creating that directory fail.
  mt::WriteFile(p_.offen, "kein Verzeichnis");
  Cscli(listing({}));
  const Report r = KollektionenSicherstellen(p_);
  EXPECT_EQ(r.text, "");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(),
            p_.offen + " ließ sich nicht anlegen: mkdir " + p_.offen + ": not a directory");
  // The listing only reads, so it may come before the mark; no install follows.
  EXPECT_EQ(Log(), std::string(kActiveCall) + kListCall);
}

TEST_F(KollektionenTest, UnreadableListingChangesNothing) {
  Fake("cscli", "echo 'level=fatal msg=\"hub index missing\"' >&2\nexit 1");
  Report r = KollektionenSicherstellen(p_);
  EXPECT_EQ(r.text, "");
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(),
            "Die Kollektionen konnten nicht gelesen werden: level=fatal msg=\"hub index missing\"");
  // A cscli that exits with an error gives a plain message without a cause; a reply that cannot be
  // decoded, as below, wraps the reader's error.
  EXPECT_EQ(r.error.error().cause(), nullptr);

  // In turn: text before the JSON, no reply, text after it, an array at the top, a string for the
  // list, a number for a name, a string for an entry.
  for (const std::string reply :
       {"WARN outdated hub\n{\"collections\":[]}", "", "{\"collections\":[]} x", "[]",
        R"({"collections":"crowdsecurity/sshd"})", R"({"collections":[{"name":5}]})",
        R"({"collections":["crowdsecurity/sshd"]})"}) {
    SCOPED_TRACE(reply);
    std::filesystem::remove(t_ / "log");
    Cscli(reply);
    r = KollektionenSicherstellen(p_);
    EXPECT_EQ(r.text, "");
    ASSERT_FALSE(r.error.ok());
    EXPECT_TRUE(r.error.message().starts_with("Die Antwort von cscli war nicht lesbar: "))
        << r.error.message();
    ASSERT_NE(r.error.error().cause(), nullptr);
    // An unreadable reply must not pass for an empty listing, or all eight collections would be
    // installed.
    EXPECT_EQ(Log(), std::string(kActiveCall) + kListCall);
  }
}

// Bytes compare as unsigned: Z is 0x5a, c is 0x63, z is 0x7a and the first byte of the umlaut
// 0xc3, hence capitals first and non-ASCII last.
TEST_F(KollektionenTest, CollectionsAreSortedByByteValue) {
  Cscli(listing({"z/b", "Z/a", "crowdsecurity/sshd", "\xc3\xa4/x"}));
  const auto names = Collections();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Z/a", "crowdsecurity/sshd", "z/b", "\xc3\xa4/x"}));
}

// Keys match in any letter case, and of repeated keys the last one counts, so a later null empties
// a list already read. An entry that is null or has no usable name still yields an empty name, and
// a "name" nested deeper, as under "versions", is ignored.
TEST(NamenLesen, RecordRules) {
  struct Case {
    const char* json;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"Collections":[{"NAME":"a"},{"Name":"b"}]})", {"a", "b"}},
      {R"({"collections":[{"name":"a"}],"COLLECTIONS":[{"name":"b"}]})", {"b"}},
      {R"({"collections":[{"name":"a","name":"b"}]})", {"b"}},
      {R"({"collections":[{"name":"a"}],"collections":null})", {}},
      {R"({"collections":[null,{"name":null},{}]})", {"", "", ""}},
      {R"({"scenarios":[{"name":"x","deps":{"a":[1,{"b":null}]}}],"collections":[{"local":true,"name":"c","versions":{"1.0":{"name":"no"}}}]})",
       {"c"}},
      {" \n\t{\"collections\":[]}\r\n ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto names = detail::namenLesen(c.json);
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, c.names);
  }
  const auto bad = detail::namenLesen(R"({"collections":[{"name":true}]})");
  ASSERT_FALSE(bad);
  // The message gives the kind found, the key it was meant for and the kind expected.
  EXPECT_EQ(bad.error().message(), "cannot decode boolean into \"name\" (string expected)");
  // A syntax error later in the reply outweighs a wrong kind before it.
  const auto broken = detail::namenLesen(R"({"collections":5,)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse error")) << broken.error().message();
}

}  // namespace
}  // namespace marlox::crowdsec
