// Every node command killed at each changing system call, then run once
// more: the node ends as one uninterrupted run leaves it (see
// support/killpunkte.h). The figures per command are printed.
#include "support/killpunkte.h"
#include "support/swapknoten.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <iostream>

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
// fstab, drop-in and swappiness, killed anywhere.
TEST(Killpunkte, Swapdatei) { pruefen(marlox::testing::swapknoten::Fall()); }

}  // namespace
}  // namespace marlox
