// The step's preview against its run, on every node state the step knows:
// the preview changes nothing and starts nothing that changes the node; the
// run then changes exactly the files the preview names and starts exactly
// the programs it names, in that order; a preview after the run has nothing
// left to do. The fakes keep CrowdSec's installed and loaded collections in
// files, so a run leaves a node the next preview can read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "crowdsec/crowdsec.h"
#include "logrotate/baum_test.h"
#include "plan/plan.h"
#include "support/prozess.h"

namespace marlox::crowdsec {
namespace {

namespace mt = marlox::testing;
using logrotate::Aufnahme;

constexpr const char* kSechs =
    "crowdsecurity/nginx\ncrowdsecurity/apache2\ncrowdsecurity/sshd\ncrowdsecurity/postfix\n"
    "crowdsecurity/base-http-scenarios\ncrowdsecurity/http-cve\n";

/// A node: the step's directory of marks below `knoten` (the tree compared
/// before and after), CrowdSec's state in `dienst`, the fakes alone on PATH.
/// The fakes write down what is in the directory of marks at each install
/// and at the reload, so a mark that comes and goes within a run is seen.
class Knoten {
 public:
  explicit Knoten(const std::string& installiert) {
    mt::WriteFile(t_ / "dienst/installiert", installiert);
    const std::string d = t_ / "dienst", gesehen = "ls -A '" + p.offen + "' >> '" +
                                                   (t_ / "gesehen") + "' 2>/dev/null\n";
    mt::WriteLoggingScript(
        t_ / "bin", "cscli", t_ / "log",
        "PATH=/usr/bin:/bin\ncase \"$2\" in\n"
        "  list) [ -e '" +
            d + "/kaputt' ] && { echo 'hub index missing' >&2; exit 1; }\n" +
            "    printf '{\"collections\":['; s=\n"
            "    while read -r n; do printf '%s{\"name\":\"%s\"}' \"$s\" \"$n\"; "
            "s=,; done < '" +
            d +
            "/installiert'\n"
            "    printf ']}' ;;\n"
            "  install) " +
            gesehen + "    echo \"$3\" >> '" + d + "/installiert' ;;\nesac");
    mt::WriteLoggingScript(t_ / "bin", "systemctl", t_ / "log",
                           "PATH=/usr/bin:/bin\ncase \"$1\" in\n"
                           "  is-active) [ -e '" +
                               d +
                               "/aus' ] && exit 3 ;;\n"
                               "  reload-or-restart) " +
                               gesehen + "    cp '" + d + "/installiert' '" + d +
                               "/geladen' ;;\nesac\nexit 0");
    std::filesystem::create_directories(t_ / "knoten");
  }

  /// The calls since the last look, and the entries the fakes saw.
  std::string Aufrufe() {
    std::string log = mt::ReadFileIfAny(t_ / "log");
    std::filesystem::remove(t_ / "log");
    return log;
  }
  std::set<std::string> Gesehen() const {
    std::set<std::string> namen;
    const std::string s = mt::ReadFileIfAny(t_ / "gesehen");
    for (std::size_t a = 0, e; (e = s.find('\n', a)) != std::string::npos; a = e + 1) {
      namen.insert(p.offen + "/" + s.substr(a, e - a));
    }
    return namen;
  }

  mt::TempDir t_;
  const Pfade p{.offen = t_ / "knoten/var/lib/marlox/offen"};

 private:
  const mt::ScopedPath path_{t_ / "bin"};
};

/// The last line of the preview of one step, as the command prints it.
std::string Schluss(const plan::Plan& p) {
  if (!p.fehler.ok()) return "Der Lauf würde scheitern: " + p.fehler.message() + "\n";
  if (const int n = p.Aenderungen(); n > 0) {
    return "Der Lauf würde " + std::to_string(n) + " Änderung(en) vornehmen.\n";
  }
  return "Nichts zu tun: " + p.LetzteZeile() + "\n";
}

/// The changing programs of a call log: without the questions, and without
/// the clearing of a failed state that a reload begins with.
std::string Aendernde(const std::string& log) {
  std::string aus;
  for (std::size_t a = 0, e; (e = log.find('\n', a)) != std::string::npos; a = e + 1) {
    const std::string z = log.substr(a, e - a);
    if (z.starts_with("systemctl is-active ") || z.starts_with("cscli collections list ") ||
        z.starts_with("systemctl reset-failed ")) {
      continue;
    }
    aus += "würde ausführen: " + z + "\n";
  }
  return aus;
}

std::string NurAusfuehren(const std::string& vorschau) {
  std::string aus;
  for (std::size_t a = 0, e; (e = vorschau.find('\n', a)) != std::string::npos; a = e + 1) {
    const std::string z = vorschau.substr(a, e - a + 1);
    if (z.starts_with("würde ausführen: ")) aus += z;
  }
  return aus;
}

std::set<std::string> Genannt(const plan::Plan& p) {
  std::set<std::string> pfade;
  for (const plan::Aktion& a : p.aktionen) {
    if (a.art == plan::Art::kSchreiben || a.art == plan::Art::kAnlegen ||
        a.art == plan::Art::kEntfernen) {
      pfade.insert(a.pfad);
    }
  }
  return pfade;
}

/// The files (not directories) that differ between two looks at a tree.
std::set<std::string> Geaendert(const std::string& wurzel,
                                const std::map<std::string, logrotate::Stand>& vorher,
                                const std::map<std::string, logrotate::Stand>& nachher) {
  std::set<std::string> pfade;
  for (const auto* seite : {&vorher, &nachher}) {
    for (const auto& [rel, s] : *seite) {
      const auto v = vorher.find(rel), n = nachher.find(rel);
      if (S_ISDIR(s.mode) || (v != vorher.end() && n != nachher.end() && v->second == n->second)) {
        continue;
      }
      pfade.insert(wurzel + "/" + rel);
    }
  }
  return pfade;
}

constexpr const char* kLaden =
    "würde ausführen: systemctl reload-or-restart crowdsec\nwürde entfernen: {marke}\n";
constexpr const char* kMarke = "CrowdSec ist noch neu zu laden.\n";

TEST(KollektionenVorschau, NamesWhatTheRunThenDoes) {
  struct Fall {
    std::string name;
    std::string installiert;
    std::function<void(Knoten&)> aufbauen;
    std::string vorschau;  ///< "{marke}" stands for the mark
    std::string text, fehler;
  } faelle[] = {
      {"dovecot and wordpress missing", kSechs, [](Knoten&) {},
       "würde schreiben: {marke}\n--- /dev/null\n+++ {marke}\n@@ -0,0 +1 @@\n+CrowdSec ist noch "
       "neu zu laden.\n"
       "würde ausführen: cscli collections install crowdsecurity/dovecot\n"
       "würde ausführen: cscli collections install crowdsecurity/wordpress\n" +
           std::string(kLaden) + "Der Lauf würde 5 Änderung(en) vornehmen.\n",
       "Eingerichtet: crowdsecurity/dovecot\nEingerichtet: crowdsecurity/wordpress\n"
       "CrowdSec neu geladen.\n",
       ""},
      {"all there", std::string(kSechs) + "crowdsecurity/dovecot\ncrowdsecurity/wordpress\n",
       [](Knoten&) {},
       "Nichts zu tun: Alle Kollektionen sind eingerichtet. Es wurde nichts verändert.\n",
       "Alle Kollektionen sind eingerichtet. Es wurde nichts verändert.\n", ""},
      {"CrowdSec not running", kSechs, [](Knoten& k) { mt::WriteFile(k.t_ / "dienst/aus", ""); },
       "Nichts zu tun: CrowdSec ist auf diesem Node nicht eingerichtet. Es wurde nichts "
       "verändert.\n",
       "CrowdSec ist auf diesem Node nicht eingerichtet. Es wurde nichts verändert.\n", ""},
      {"listing fails", kSechs, [](Knoten& k) { mt::WriteFile(k.t_ / "dienst/kaputt", ""); },
       "Der Lauf würde scheitern: Die Kollektionen konnten nicht gelesen werden: hub index "
       "missing\n",
       "", "Die Kollektionen konnten nicht gelesen werden: hub index missing"},
      // A run killed between its installs and the reload.
      {"mark left, all installed",
       std::string(kSechs) + "crowdsecurity/dovecot\ncrowdsecurity/wordpress\n",
       [](Knoten& k) { mt::WriteFile(Marke(k.p), kMarke); },
       std::string(kLaden) + "Der Lauf würde 2 Änderung(en) vornehmen.\n",
       "Ein früherer Lauf endete vor dem Neuladen; CrowdSec wird jetzt neu geladen.\n"
       "CrowdSec neu geladen.\n",
       ""},
      // A run killed during its first install.
      {"mark left, dovecot still missing", std::string(kSechs) + "crowdsecurity/wordpress\n",
       [](Knoten& k) { mt::WriteFile(Marke(k.p), kMarke); },
       "würde ausführen: cscli collections install crowdsecurity/dovecot\n" + std::string(kLaden) +
           "Der Lauf würde 3 Änderung(en) vornehmen.\n",
       "Eingerichtet: crowdsecurity/dovecot\nCrowdSec neu geladen.\n", ""},
      // Planted by another hand: refused alike on every run, left as it is.
      {"a directory at the mark", kSechs,
       [](Knoten& k) { mt::WriteFile(Marke(k.p) + "/drin", "bleibt\n"); },
       "Der Lauf würde scheitern: {marke} ist keine reguläre Datei\n", "",
       "{marke} ist keine reguläre Datei"},
      {"a FIFO at the mark", kSechs,
       [](Knoten& k) {
         std::filesystem::create_directories(k.p.offen);
         ASSERT_EQ(::mkfifo(Marke(k.p).c_str(), 0600), 0);
       },
       "Der Lauf würde scheitern: {marke} ist keine reguläre Datei\n", "",
       "{marke} ist keine reguläre Datei"},
      {"a link at the mark to a file", kSechs,
       [](Knoten& k) {
         mt::WriteFile(k.t_ / "knoten/etc/shadow", "root:x:\n", 0600);
         std::filesystem::create_directories(k.p.offen);
         ASSERT_EQ(::symlink("../../../../etc/shadow", Marke(k.p).c_str()), 0);
       },
       "Der Lauf würde scheitern: {marke} ist keine reguläre Datei\n", "",
       "{marke} ist keine reguläre Datei"},
      {"a dangling link at the mark", kSechs,
       [](Knoten& k) {
         std::filesystem::create_directories(k.p.offen);
         ASSERT_EQ(::symlink("nirgends", Marke(k.p).c_str()), 0);
       },
       "Der Lauf würde scheitern: {marke} ist keine reguläre Datei\n", "",
       "{marke} ist keine reguläre Datei"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Knoten k(f.installiert);
    f.aufbauen(k);
    const std::string wurzel = k.t_ / "knoten", marke = Marke(k.p);
    const auto mit = [&](const std::string& s) { return logrotate::Ersetzt(s, "{marke}", marke); };
    const auto vorher = Aufnahme(wurzel);

    const plan::Plan plan = KollektionenPlanen(k.p);
    const std::string vorschau = plan::Vorschau(plan);
    EXPECT_EQ(vorschau + Schluss(plan), mit(f.vorschau));
    EXPECT_EQ(Aendernde(k.Aufrufe()), "") << "the preview started a changing program";
    EXPECT_EQ(Aufnahme(wurzel), vorher) << "the preview changed the node";

    // Twice: a step that cannot go on must say so on every run alike.
    const bool scheitert = !plan.fehler.ok();
    for (int lauf = 0; lauf < (scheitert ? 2 : 1); ++lauf) {
      const Report r = KollektionenSicherstellen(k.p);
      EXPECT_EQ(r.text, f.text);
      EXPECT_EQ(r.error.ok() ? "" : r.error.message(), mit(f.fehler));
      const std::string aufrufe = k.Aufrufe();
      EXPECT_EQ(Aendernde(aufrufe), lauf == 0 ? NurAusfuehren(vorschau) : "") << aufrufe;
    }
    const auto nachher = Aufnahme(wurzel);
    std::set<std::string> geaendert = Geaendert(wurzel, vorher, nachher);
    for (const std::string& g : k.Gesehen()) {
      if (!vorher.contains(std::filesystem::path(g).lexically_relative(wurzel)))
        geaendert.insert(g);
    }
    EXPECT_EQ(geaendert, Genannt(plan));
    if (scheitert) {
      EXPECT_EQ(nachher, vorher) << "a refused run changed the node";
      continue;
    }

    const plan::Plan danach = KollektionenPlanen(k.p);
    EXPECT_EQ(danach.Aenderungen(), 0) << plan::Vorschau(danach);
    EXPECT_TRUE(danach.fehler.ok());
    EXPECT_EQ(mt::ReadFileIfAny(k.t_ / "dienst/geladen"),
              plan.Aenderungen() > 0 ? mt::ReadFile(k.t_ / "dienst/installiert") : "");
  }
}

}  // namespace
}  // namespace marlox::crowdsec
