// `marloxctl wanderung vorschau [<kennung>]` as a process: refusals and the
// self-test without a node; the list of every step on a fake node (see
// support/killpunkte.h), whose status follows the steps' lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "base/text.h"
#include "nginx/nginx.h"
#include "redis/redis.h"
#include "support/killpunkte.h"
#include "support/prozess.h"
#include "wanderung/wanderung.h"

namespace marlox {
namespace {

namespace kp = marlox::testing::killpunkte;
namespace mt = marlox::testing;
using Args = std::vector<std::string>;

TEST(WanderungVorschau, RefusalsAndTheSelfTest) {
  const std::string bekannt = text::Join(wanderung::Alle(), ", ");
  struct Fall {
    Args args;
    int status;
    std::string out, err;
  } const faelle[] = {
      {{"wanderung", "vorschau", "W-004-gibt-es-nicht"},
       1,
       "",
       "die Wanderung \"W-004-gibt-es-nicht\" kennt diese Fassung des Agents nicht (bekannt: " +
           bekannt + ")\n"},
      {{"wanderung", "vorschau", "W-002-nginx-dateigrenze", "--diff"},
       2,
       "",
       "\"--diff\" wird nicht verstanden. Es wurde nichts verändert.\n"},
      {{"wanderung", "vorschau", "W-004-gibt-es-nicht", "jetzt"},
       2,
       "",
       "\"jetzt\" wird nicht verstanden. Es wurde nichts verändert.\n"},
      {{"wanderung", "vorschau", "W-001-selbsttest"},
       0,
       "W-001-selbsttest: " + wanderung::Beschreibung("W-001-selbsttest").Zweck +
           "\nNichts zu tun: der Schritt ändert nichts.\n",
       ""},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(::testing::PrintToString(f.args));
    const mt::RunOutcome o = mt::RunMarloxctl(f.args);
    EXPECT_EQ(o.out, f.out);
    EXPECT_EQ(o.err, f.err);
    EXPECT_EQ(o.status, f.status);
  }
}

/// systemd of a node whose nginx runs (as process 1), CrowdSec too where
/// cscli is there, and whose other services are not; loaded drop-ins kept
/// as the kill points' fake does.
constexpr const char* kSystemctl = R"sh(S=/var/lib/fake-systemd
platte() { cat /etc/systemd/system/$1.service.d/*.conf 2>/dev/null; }
case "$1 $2" in
  "is-active nginx") echo active ;;
  "is-active --quiet") [ "$3" = nginx ] || { [ "$3" = crowdsec ] && [ -x /fakes/bin/cscli ]; } ;;
  "is-active "*) echo inactive; exit 3 ;;
  "show -p")
    if [ "$(platte $4)" = "$(cat $S/$4.geladen 2>/dev/null)" ]; then echo NeedDaemonReload=no
    else echo NeedDaemonReload=yes; fi ;;
  "show nginx") echo 1 ;;
esac
)sh";

/// A node without swap inside a container, nginx with the limit `grenze`
/// (and its drop-in, written and loaded, when `fertig`, as the Redis drop-in
/// then: the server itself is not installed).
void knoten(kp::Knoten& k, int grenze, bool fertig) {
  k.Programm("systemctl", kSystemctl);
  k.Programm("systemd-detect-virt", "echo lxc");
  k.Proc("/proc/1/limits", "Max open files " + std::to_string(grenze) + " 524288 files\n");
  k.Proc("/proc/meminfo", "MemTotal:        2097152 kB\nSwapTotal:             0 kB\n");
  k.Proc("/proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
  k.Datei("/etc/fstab", "UUID=abc / ext4 errors=remount-ro 0 1\n");
  const std::string inhalt = fertig ? nginx::DateigrenzeInhalt() : "";
  k.Datei("/var/lib/fake-systemd/nginx.geladen", inhalt);
  if (fertig) k.Datei(nginx::DropinDatei(nginx::Pfade{}), inhalt);
  const std::string redis = fertig ? redis::kDropin : "";
  k.Datei("/var/lib/fake-systemd/redis-server.geladen", redis);
  if (fertig) k.Datei(redis::DropinDatei(redis::Pfade{}), redis);
}

/// CrowdSec with every collection, and a directory where its step keeps its
/// mark: the step would fail.
void crowdsecMitVerzeichnis(kp::Knoten& k) {
  k.Programm("cscli", "printf '{\"collections\":[{\"name\":\"crowdsecurity/dovecot\"}]}'");
  std::filesystem::create_directories(k / "/var/lib/marlox/offen/W-007-crowdsec-kollektionen");
}

/// The status the lines call for: 1 when a step would fail, else 3 when
/// one would change something, else 0.
int statusDerZeilen(const std::string& out) {
  static const std::regex kZeile(
      "(W-[0-9]{3}-[a-z0-9-]+): (erledigt|ändert nichts|nicht anwendbar: .+|"
      "würde [0-9]+ Änderung\\(en\\) vornehmen|würde scheitern: .+)");
  int status = 0;
  std::vector<std::string> kennungen;
  for (std::string_view z : text::Split(text::TrimRight(out, '\n'), '\n')) {
    std::match_results<std::string_view::const_iterator> m;
    EXPECT_TRUE(std::regex_match(z.begin(), z.end(), m, kZeile)) << z;
    const std::string kennung = m[1].str(), was = m[2].str();
    kennungen.push_back(kennung);
    if (was.starts_with("würde scheitern")) {
      status = 1;
    } else if (was.starts_with("würde ") && status == 0) {
      status = 3;
    }
  }
  EXPECT_EQ(kennungen, wanderung::Alle());
  return status;
}

TEST(WanderungVorschau, EveryStepALineAndTheStatusOfTheWorst) {
  if (!kp::Verfuegbar()) GTEST_SKIP() << "needs root, mount namespaces and strace";
  struct Fall {
    const char* name;
    std::function<void(kp::Knoten&)> aufbauen;
    std::string nginx;  ///< W-002's line
    int status;         ///< with the other steps' lines as this node gives them
  } const faelle[] = {
      {"nginx mit der Vorgabe", [](kp::Knoten& k) { knoten(k, 1024, false); },
       "W-002-nginx-dateigrenze: würde 3 Änderung(en) vornehmen", 3},
      {"nginx fertig", [](kp::Knoten& k) { knoten(k, 65535, true); },
       "W-002-nginx-dateigrenze: erledigt", 0},
      {"nginx mit der Vorgabe, W-007 scheitert",
       [](kp::Knoten& k) {
         knoten(k, 1024, false);
         crowdsecMitVerzeichnis(k);
       },
       "W-002-nginx-dateigrenze: würde 3 Änderung(en) vornehmen", 1},
  };
  mt::TempDir t;
  int n = 0;
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    kp::Fall fall;
    fall.aufbauen = f.aufbauen;
    const kp::Knoten k = kp::Bauen(t / std::to_string(n++), fall);
    const std::string vorher = kp::Zustand(k, {});
    const mt::RunOutcome o = kp::Laufen(k, fall, {"wanderung", "vorschau"});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(kp::Zustand(k, {}), vorher);
    const auto zeilen = text::Split(o.out, '\n');
    ASSERT_GE(zeilen.size(), 2u) << o.out;
    EXPECT_EQ(zeilen[0], "W-001-selbsttest: ändert nichts");
    EXPECT_EQ(zeilen[1], f.nginx);
    EXPECT_EQ(o.status, statusDerZeilen(o.out)) << o.out;
    EXPECT_EQ(o.status, f.status) << o.out;
  }
}

}  // namespace
}  // namespace marlox
