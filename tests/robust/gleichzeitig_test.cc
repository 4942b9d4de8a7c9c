// Two runs of the same node operation at the same time. The operations take
// no locks (the commands do, the node lock); what keeps them apart here is
// the exclusive creation of the swap file, and for the cleanup the removal
// itself.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logrotate/baum_test.h"
#include "logrotate/logrotate.h"
#include "support/prozess.h"
#include "swap/swap.h"
#include "umgebung.h"

namespace marlox {
namespace {

namespace mt = marlox::testing;

/// Runs `f` in a child process; returns its pid. The child ends with `f`'s status.
template <class F>
pid_t ImKind(F f) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  return pid;
}

int Warten(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Both runs pass the look-around (no swap, no file) before either creates
// the file: the fake findmnt holds each run until the other has arrived.
TEST(Gleichzeitig, TwoSwapRunsLeaveOneSwapFile) {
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
  mt::WriteFile(t / "fstab", "UUID=abc / ext4 defaults 0 1\n");
  const std::string log = "printf '%s\\n' \"$(basename \"$0\")\" >> '" + (t / "log") + "'\n";
  mt::WriteScript(t / "bin", "systemd-detect-virt", "exit 1\n");
  mt::WriteScript(t / "bin", "findmnt",
                  "touch '" + (t / "da.") +
                      "'$$\n"
                      "i=0\n"
                      "while [ \"$(ls '" +
                      t.path() +
                      "' | grep -c '^da\\.')\" -lt 2 ] && "
                      "[ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
                      "echo ext4\n");
  for (const char* name : {"fallocate", "mkswap", "swapon", "sysctl"}) {
    mt::WriteScript(t / "bin", name, log + "exit 0\n");
  }
  std::vector<pid_t> kinder;
  {
    const mt::ScopedPath pfad(mt::PathWith(t / "bin"));
    for (int i = 0; i < 2; ++i) {
      kinder.push_back(ImKind([&, i] {
        const Report r = swap::Sicherstellen(pfade);
        mt::WriteFile(t / ("bericht." + std::to_string(i)),
                      r.text + (r.error.ok() ? std::string("OK") : "FEHLER " + r.error.message()));
        return r.error.ok() ? 0 : 1;
      }));
    }
  }
  const int a = Warten(kinder[0]), b = Warten(kinder[1]);
  EXPECT_EQ(a + b, 1) << a << " " << b;
  const std::string gewinner = mt::ReadFile(t / (a == 0 ? "bericht.0" : "bericht.1"));
  const std::string verlierer = mt::ReadFile(t / (a == 0 ? "bericht.1" : "bericht.0"));
  const std::string swapdatei = t / "marlox.swap";
  EXPECT_EQ(verlierer, "FEHLER " + swapdatei + " ließ sich nicht anlegen: open " + swapdatei +
                           ": file exists");
  EXPECT_THAT(gewinner, ::testing::EndsWith("OK"));
  struct stat st;
  EXPECT_EQ(::stat(swapdatei.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(mt::ReadFile(t / "fstab"),
            "UUID=abc / ext4 defaults 0 1\n"
            "# Marlox: Swapdatei (W-003-swapdatei)\n/marlox.swap none swap sw 0 0\n");
  EXPECT_EQ(mt::ReadFile(t / "log"), "fallocate\nmkswap\nswapon\nsysctl\n");
}

/// Entries at the paths the test names, their ages counted from now.
const logrotate::Baum baum;

std::set<std::string> Baum(const std::string& wurzel) {
  std::set<std::string> alle;
  for (const auto& e : std::filesystem::recursive_directory_iterator(wurzel)) {
    alle.insert(e.path().string());
  }
  return alle;
}

// Two cleanup runs started together over one tree of many candidates. What
// one run removes under the other's feet is removed for the other too, or
// comes back as a report line, never as a crash; between them they remove
// exactly what one run alone would: every allowed entry, nothing else.
TEST(Gleichzeitig, TwoCleanupRunsRemoveExactlyTheAllowedSet) {
  mt::TempDir t;
  const logrotate::Pfade p{.ablage = t / "protokolle.json",
                           .zustand = t / "zustand",
                           .wildfly = t / "wildfly",
                           .standardwurzel = t / "keine-logs"};
  const std::string logs = t / "logs";
  int rennen = 0;  // entries the other run took away first
  for (int runde = 0; runde < 3; ++runde) {
    std::filesystem::remove_all(logs);
    std::filesystem::remove_all(t / "wildfly");
    std::filesystem::remove_all(t / "zustand");
    std::filesystem::remove(t / "bericht.0");
    std::filesystem::remove(t / "bericht.1");
    std::set<std::string> erlaubt;  // reported as removed
    std::set<std::string> weg;      // every path that must be gone afterwards
    std::string bekannt;
    for (int a = 0; a < 10; ++a) {
      for (int d = 0; d < 30; ++d) {
        const std::string dir = logs + "/abo" + std::to_string(a) + "/d" + std::to_string(d);
        const int tage = d % 5 == 4 ? 2 : 40;  // young ones stay
        for (const char* f : {"access.log", "access.log.1", "error.log.2.gz"}) {
          baum.Datei(dir + "/" + f, "12345", tage * logrotate::kTag);
          if (d % 5 < 3) weg.insert(dir + "/" + f);
        }
        if (d % 5 < 3) erlaubt.insert(dir);
        if (d % 5 == 3) bekannt += std::string(bekannt.empty() ? "" : ",") + "\"" + dir + "\"";
      }
      baum.Datei(logs + "/abo" + std::to_string(a) + "/fremd/README", "x", 40 * logrotate::kTag);
      baum.Datei(logs + "/abo" + std::to_string(a) + "/tief/unter/access.log", "x",
                 40 * logrotate::kTag);
    }
    for (int i = 0; i < 200; ++i) {
      const std::string f = t / ("wildfly/server.log.2026-01-" + std::to_string(1000 + i));
      baum.Datei(f, "x", 30 * logrotate::kTag);
      erlaubt.insert(f);
    }
    for (int i = 0; i < 20; ++i)
      baum.Datei(t / ("wildfly/gc.log.1" + std::to_string(i)), "x", 1 * logrotate::kTag);
    baum.Datei(t / "wildfly/server.log", "live", 400 * logrotate::kTag);
    for (int i = 0; i < 60; ++i) {
      const std::string s = t / ("zustand/staging/s" + std::to_string(100 + i));
      baum.Datei(s + "/state.json", "{}", 1 * logrotate::kTag);
      if (i < 40) weg.insert({s, s + "/state.json"});
    }
    for (int i = 0; i < 30; ++i) {
      const std::string r = t / ("zustand/rollback/r" + std::to_string(100 + i));
      std::filesystem::create_directories(r);
      if (i < 10) weg.insert(r);
    }
    baum.Datei(t / "zustand/staging/notiz", "x", 400 * logrotate::kTag);
    mt::WriteFile(t / "protokolle.json",
                  "{\"aufbewahrung\": {\"keepDays\": 30, \"wildflyKeepDays\": 14, \"logWurzel\": "
                  "\"" +
                      logs + "\"}, \"verzeichnisse\": [" + bekannt + "]}");
    weg.insert(erlaubt.begin(), erlaubt.end());
    std::set<std::string> bleibt;
    for (const std::string& p : Baum(t.path())) {
      if (!weg.contains(p)) bleibt.insert(p);
    }

    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> kinder;
    for (int i = 0; i < 2; ++i) {
      kinder.push_back(ImKind([&, i] {
        ::close(start[1]);
        char c;
        [[maybe_unused]] ssize_t n = ::read(start[0], &c, 1);  // both go at once
        auto ablage = logrotate::AblageLesen(p.ablage);
        if (!ablage) return 3;
        logrotate::Wegnehmen wegnehmen;
        std::string bericht;
        logrotate::Aufraeumen(p, ablage->Config, wegnehmen,
                              [&bericht](std::string_view z) { (bericht += z) += '\n'; });
        mt::WriteFile(t / ("bericht." + std::to_string(i)), bericht);
        return 0;
      }));
    }
    ::close(start[0]);
    ::close(start[1]);
    const int a = Warten(kinder[0]), b = Warten(kinder[1]);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 0);

    std::set<std::string> jetzt = Baum(t.path());
    jetzt.erase(t / "bericht.0");
    jetzt.erase(t / "bericht.1");
    EXPECT_EQ(jetzt, bleibt) << "round " << runde;

    std::set<std::string> entfernt;
    for (const char* name : {"bericht.0", "bericht.1"}) {
      std::istringstream in(mt::ReadFile(t / name));
      for (std::string z; std::getline(in, z);) {
        if (z.starts_with("  entfernt: ")) {
          if (!entfernt.insert(z.substr(12, z.rfind(" (") - 12)).second) ++rennen;
        } else if (z.find("nicht entfernt") != std::string::npos ||
                   z.find("ist nicht lesbar") != std::string::npos) {
          EXPECT_THAT(z, ::testing::HasSubstr("no such file or directory")) << name;
          ++rennen;
        } else {
          EXPECT_THAT(z, ::testing::AnyOf(::testing::StartsWith("WildFly: entferne"),
                                          ::testing::StartsWith("Verwaiste Verzeichnisse: prüfe"),
                                          ::testing::EndsWith("stammt nicht von Marlox."),
                                          ::testing::HasSubstr("Unterverzeichnis"),
                                          ::testing::StartsWith("Alte Staging"),
                                          ::testing::StartsWith("Zusammen: ")))
              << name;
        }
      }
    }
    EXPECT_EQ(entfernt, erlaubt) << "round " << runde;
  }
  std::cout << "entries the other run had taken first: " << rennen << "\n";
}

}  // namespace
}  // namespace marlox
