// Every node command killed at each changing system call, then run once
// more: the node ends as one uninterrupted run leaves it (see
// support/killpunkte.h). The figures per command are printed.
#include "support/killpunkte.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <iostream>

#include "support/swapknoten.h"

namespace marlox {
namespace {

namespace kp = marlox::testing::killpunkte;

void pruefen(const kp::Fall& fall) {
  if (!kp::Verfuegbar()) GTEST_SKIP() << "needs root, mount namespaces and strace";
  const kp::Ergebnis e = kp::Pruefen(fall);
  std::cout << fall.name << ": " << e.punkte.size() << " Killpunkte, " << e.Fallen() << " Fallen\n";
  EXPECT_TRUE(e.fehler.empty()) << e.Bericht();
  EXPECT_FALSE(e.punkte.empty());
  EXPECT_EQ(e.Fallen(), 0) << e.Bericht() << "\nSoll:\n" << e.soll;
  EXPECT_EQ(e.Abweichungen(), 0) << e.Bericht();
}

/// A file inside the node, `tage` days old.
void alt(const kp::Knoten& k, const std::string& drin, const std::string& inhalt, int tage) {
  k.Datei(drin, inhalt);
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(tage) * 86400;
  const timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, (k / drin).c_str(), ts, 0);
}

TEST(Killpunkte, LogsAufraeumen) {
  kp::Fall f;
  f.name = "logs aufraeumen";
  f.args = {"logs", "aufraeumen"};
  f.aufbauen = [](kp::Knoten& k) {
    alt(k, "/opt/wildfly/standalone/log/server.log.2026-10-01", std::string(1536, 'x'), 40);
    alt(k, "/opt/wildfly/standalone/log/server.log", "live", 400);
    alt(k, "/var/log/marlox/subscriptions/7/alt.example/access.log.1", "12345", 60);
    alt(k, "/var/log/marlox/subscriptions/7/alt.example/error.log", "1", 60);
    alt(k, "/var/log/marlox/subscriptions/7/live.example/access.log.1", "12345", 60);
    for (int i = 0; i < 22; ++i) {
      k.Datei("/var/lib/marlox/rollback/r" + std::to_string(10 + i) + "/stand", "x");
    }
    k.Datei("/var/lib/marlox/protokolle.json",
            R"({"aufbewahrung": {"enabled": true, "keepDays": 30, "wildflyKeepDays": 14},
                "verzeichnisse": ["/var/log/marlox/subscriptions/7/live.example"]})");
  };
  pruefen(f);
}

// The swap step on a node without swap: allocation, signature, swapon,
// fstab, drop-in and swappiness, killed anywhere; its preview held against
// each run.
TEST(Killpunkte, Swapdatei) {
  kp::Fall f = marlox::testing::swapknoten::Fall();
  f.vorschau = f.args.at(1);
  f.aufrufe = {"/fakes/aufrufe"};
  pruefen(f);
}

// The fakes of the service steps keep what they stand for in files of the
// node: systemd's loaded drop-ins (a restart starts a unit with the files of
// the last daemon-reload, NeedDaemonReload compares them with the disk), the
// running server's and rspamd's configuration, the group members that
// usermod added and that a restarted rspamd holds (its status file), the
// installed and the loaded collections. rspamd's start time is only the
// clock and stays out of the comparison.
constexpr const char* kSystemctl = R"sh(S=/var/lib/fake-systemd
echo "systemctl $*" >> /var/log/fake.log
platte() { cat /etc/systemd/system/$1.service.d/*.conf 2>/dev/null; }
setze() { cat > "$1.neu" && mv "$1.neu" "$1"; }
case "$1" in
  daemon-reload)
    for u in nginx redis-server; do platte $u | setze $S/$u.geladen; done ;;
  show)
    case "$3" in
      NeedDaemonReload)
        if [ "$(platte $4)" = "$(cat $S/$4.geladen)" ]; then echo NeedDaemonReload=no
        else echo NeedDaemonReload=yes; fi ;;
      MainPID) echo MainPID=1; echo "ExecMainStartTimestamp=$(cat $S/rspamd.start)" ;;
      *) echo 1 ;;
    esac ;;
  is-active) [ "$2" = --quiet ] || echo active ;;
  restart|try-restart|reload-or-restart)
    case "$2" in
      nginx)
        l=1024; grep -q LimitNOFILE=65535 $S/nginx.geladen && l=65535
        echo "Max open files $l $l files" > /proc/1/limits ;;
      redis-server) setze $S/redis-server.laeuft < $S/redis-server.geladen ;;
      rspamd)
        g=103; grep -qx _rspamd /var/lib/fake-usermod/redis && g="103 110"
        printf 'Name:\trspamd\nGroups:\t%s\n' "$g" > /proc/1/status
        setze $S/rspamd.einstellungen < /etc/rspamd/local.d/redis.conf
        date -u '+%a %F %T.%6N UTC' | setze $S/rspamd.start ;;
      crowdsec) setze /var/lib/fake-cscli/geladen < /var/lib/fake-cscli/installiert ;;
    esac ;;
esac
exit 0
)sh";

/// systemd's state of a node on which nothing has been loaded but the
/// distribution's units.
void systemd(kp::Knoten& k) {
  k.Programm("systemctl", kSystemctl);
  k.Datei("/var/log/fake.log", "");
  for (const char* u : {"nginx", "redis-server"}) {
    k.Datei(std::string("/var/lib/fake-systemd/") + u + ".geladen", "");
  }
  k.Datei("/var/lib/fake-systemd/redis-server.laeuft", "");
  k.Datei("/var/lib/fake-systemd/rspamd.start", "Thu 2026-01-01 00:00:00.000000 UTC\n");
  k.Proc("/proc/1/limits", "Max open files 1024 1024 files\n");
  k.Proc("/proc/1/status", "Name:\trspamd\nGroups:\t103\n");
}

const std::vector<std::string> kOhne = {"/var/log/fake.log", "/var/lib/fake-systemd/rspamd.start"};

/// A service step's case whose preview is held against each run.
void mitVorschau(kp::Fall& f) {
  f.vorschau = f.args.at(1);
  f.aufrufe = {"/var/log/fake.log"};
}

TEST(Killpunkte, NginxDateigrenze) {
  kp::Fall f;
  f.name = "W-002";
  f.args = {"wanderung", "W-002-nginx-dateigrenze"};
  f.aufbauen = [](kp::Knoten& k) { systemd(k); };
  f.ohne = kOhne;
  mitVorschau(f);
  pruefen(f);
}

constexpr const char* kId = R"sh(echo "id $*" >> /var/log/fake.log
if grep -qx "$2" /var/lib/fake-usermod/redis; then echo "$2 redis"; else echo "$2"; fi
)sh";
constexpr const char* kUsermod = R"sh(echo "usermod $*" >> /var/log/fake.log
M=/var/lib/fake-usermod/redis
grep -qx "$3" $M || { { cat $M; echo "$3"; } > $M.neu && mv $M.neu $M; }
)sh";
constexpr const char* kRedisCli = R"sh(echo "redis-cli $*" >> /var/log/fake.log
grep -q -- '--port 0' /var/lib/fake-systemd/redis-server.laeuft && echo PONG && exit 0
echo 'Could not connect' >&2; exit 1
)sh";

TEST(Killpunkte, RedisNurSocket) {
  kp::Fall f;
  f.name = "W-006";
  f.args = {"wanderung", "W-006-redis-nur-socket"};
  f.aufbauen = [](kp::Knoten& k) {
    systemd(k);
    k.Usr("/usr/bin/redis-server", "");
    k.Datei("/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\n_rspamd:x:101:103::/var/lib/rspamd:/bin/false\n");
    k.Datei("/etc/group", "root:x:0:\n_rspamd:x:103:\nredis:x:110:\n");
    k.Datei("/var/lib/fake-usermod/redis", "");
    k.Programm("id", kId);
    k.Programm("usermod", kUsermod);
    k.Programm("redis-cli", kRedisCli);
    // As long as a real configtest at least: a rspamd restarted after it
    // starts well after its settings changed.
    k.Programm("rspamadm", "echo \"rspamadm $*\" >> /var/log/fake.log; sleep 0.2");
    k.Datei("/etc/rspamd/local.d/redis.conf",
            "# MANAGED BY MARLOX - DO NOT EDIT\n"
            "# Gemeinsamer Redis fuer Bayes, Versand-Grenze und Greylisting.\n"
            "servers = \"127.0.0.1:6379\";\ntimeout = 2s;\n");
    k.Datei("/var/lib/fake-systemd/rspamd.einstellungen", "alt\n");
  };
  f.ohne = kOhne;
  mitVorschau(f);
  pruefen(f);
}

constexpr const char* kCscli = R"sh(I=/var/lib/fake-cscli
echo "cscli $*" >> /var/log/fake.log
case "$2" in
  list)
    printf '{"collections":['; sep=
    while read -r n; do printf '%s{"name":"%s"}' "$sep" "$n"; sep=,; done < $I/installiert
    printf ']}' ;;
  install)
    grep -qx "$3" $I/installiert ||
      { { cat $I/installiert; echo "$3"; } > $I/neu && mv $I/neu $I/installiert; } ;;
esac
exit 0
)sh";

TEST(Killpunkte, CrowdsecKollektionen) {
  kp::Fall f;
  f.name = "W-007";
  f.args = {"wanderung", "W-007-crowdsec-kollektionen"};
  f.aufbauen = [](kp::Knoten& k) {
    systemd(k);
    const std::string da =
        "crowdsecurity/nginx\ncrowdsecurity/apache2\ncrowdsecurity/sshd\ncrowdsecurity/postfix\n"
        "crowdsecurity/base-http-scenarios\ncrowdsecurity/http-cve\n";
    k.Datei("/var/lib/fake-cscli/installiert", da);
    k.Datei("/var/lib/fake-cscli/geladen", da);
    k.Programm("cscli", kCscli);
  };
  f.ohne = kOhne;
  mitVorschau(f);
  pruefen(f);
}

}  // namespace
}  // namespace marlox
