// `logs aufraeumen` under events from outside.
//
// The retention file changing while it runs: the command reads it once for
// the settings and the orphan step reads it again for the list of
// directories still in use; the node agent may rewrite it in between. The
// file is a named pipe here that hands each read the next version, so the
// change lands exactly between the two reads.
//
// The run killed half-way (a unit time-out, the OOM killer, a reboot): every
// removal that happened must already be in its report on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "logrotate/baum_test.h"
#include "logrotate/logrotate.h"
#include "logrotate/namensraum_test.h"
#include "support/prozess.h"

namespace marlox {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;

/// Serves `versionen` one per opening of the pipe at `pfad`; the next version
/// is offered only after the reader has closed the pipe again. With
/// `dann_weg` the pipe is removed before the reader sees the end of the
/// last version, so a later read finds no file.
class Ablagequelle {
 public:
  Ablagequelle(std::string pfad, std::vector<std::string> versionen, bool dann_weg)
      : pfad_(std::move(pfad)), versionen_(std::move(versionen)), dann_weg_(dann_weg) {
    ::signal(SIGPIPE, SIG_IGN);
    if (::mkfifo(pfad_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + pfad_);
    notify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(notify_, pfad_.c_str(), IN_CLOSE_NOWRITE);
    thread_ = std::thread([this] { liefern(); });
  }
  ~Ablagequelle() {
    halt_ = true;
    thread_.join();
    ::close(notify_);
  }
  int geliefert() const { return geliefert_; }

 private:
  bool zeitUm(std::chrono::steady_clock::time_point ende) const {
    return halt_ || std::chrono::steady_clock::now() > ende;
  }

  void liefern() {
    const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::size_t i = 0; i < versionen_.size(); ++i) {
      int fd = -1;
      while (!zeitUm(ende)) {  // opens only once a reader waits
        fd = ::open(pfad_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      [[maybe_unused]] const ssize_t n = ::write(fd, versionen_[i].data(), versionen_[i].size());
      if (dann_weg_ && i + 1 == versionen_.size()) ::unlink(pfad_.c_str());
      ::close(fd);
      ++geliefert_;
      char buf[4096];
      bool zu = false;
      while (!zu && !zeitUm(ende)) {
        pollfd p{notify_, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0 && ::read(notify_, buf, sizeof buf) > 0) zu = true;
      }
    }
  }

  std::string pfad_;
  std::vector<std::string> versionen_;
  bool dann_weg_;
  int notify_ = -1;
  std::atomic<bool> halt_{false};
  std::atomic<int> geliefert_{0};
  std::thread thread_;
};

/// Entries at the paths the test names, their ages counted from now.
const logrotate::Baum dateien;

/// The decoder's message for a retention file holding `inhalt`.
std::string Decodierfehler(const mt::TempDir& t, const std::string& inhalt) {
  mt::WriteFile(t / "probe.json", inhalt);
  auto a = logrotate::AblageLesen(t / "probe.json");
  return a ? "(decoded)" : a.error().message();
}

TEST(AblageErsetzt, SecondReadDecidesTheKnownDirectoriesFirstReadTheSettings) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  mt::TempDir t;
  const std::string logs = t / "logs";
  const std::string ablage = "/var/lib/marlox/protokolle.json";
  const auto version = [&](int keep, const std::string& bekannt) {
    return "{\"aufbewahrung\": {\"keepDays\": " + std::to_string(keep) +
           ", \"wildflyKeepDays\": 1, \"logWurzel\": \"" + logs + "\"}, \"verzeichnisse\": [\"" +
           logs + "/abo/" + bekannt + "\"]}";
  };
  // The agent's roll-out moved the domain from x to y and shortened the
  // retention to a day.
  const std::string a = version(30, "x"), b = version(1, "y");
  const std::string kopf = "WildFly: entferne gedrehte Protokolle älter als 1 Tage.\n";
  const std::string fuss =
      "Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben).\n";
  const std::string nichts = "Zusammen: 0 Datei(en), 0 B frei geworden.\n";
  const std::string nicht_lesbar = "Verwaiste Verzeichnisse: " + ablage + " ist nicht lesbar (";
  const std::string nichts_entfernt = ") -- es wurde nichts entfernt.\n";
  struct Fall {
    const char* name;
    std::vector<std::string> versionen;
    bool dann_weg;
    std::string out, err;
    int status;
    std::vector<const char*> bleiben;
  } faelle[] = {
      {"new list",
       {a, b},
       false,
       kopf + "Verwaiste Verzeichnisse: prüfe gegen 1 bekannte Verzeichnis(se).\n" +
           "  entfernt: " + logs + "/abo/x (5 B)\n" + fuss +
           "Zusammen: 1 Datei(en), 5 B frei geworden.\n",
       "",
       0,
       {"y", "z"}},
      {"half written",
       {a, b.substr(0, b.size() / 2)},
       false,
       kopf + nicht_lesbar + Decodierfehler(t, b.substr(0, b.size() / 2)) + nichts_entfernt + fuss +
           nichts,
       "",
       0,
       {"x", "y", "z"}},
      {"emptied",
       {a, ""},
       false,
       kopf + nicht_lesbar + Decodierfehler(t, "") + nichts_entfernt + fuss + nichts,
       "",
       0,
       {"x", "y", "z"}},
      {"removed",
       {a},
       true,
       kopf + nicht_lesbar + "open " + ablage + ": no such file or directory" + nichts_entfernt +
           fuss + nichts,
       "",
       0,
       {"x", "y", "z"}},
      {"half written at the first read",
       {a.substr(0, 20), b},
       false,
       "",
       "Die Aufbewahrung ist nicht bekannt: " + ablage + " ist nicht lesbar -- " +
           Decodierfehler(t, a.substr(0, 20)) +
           "\nEs wurde nichts entfernt. Die Datei entsteht beim nächsten Rollout, sobald die "
           "Rotation eingeschaltet ist.\n",
       1,
       {"x", "y", "z"}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    fs::remove_all(t / "varlib");
    fs::remove_all(logs);
    fs::create_directories(t / "varlib/marlox");
    fs::create_directories(t / "opt/wildfly/standalone/log");
    dateien.Datei(logs + "/abo/x/access.log", "12345", 40 * logrotate::kTag);
    dateien.Datei(logs + "/abo/y/access.log", "12345", 40 * logrotate::kTag);
    dateien.Datei(logs + "/abo/z/access.log", "12345", 10 * logrotate::kTag);
    mt::RunOutcome o;
    int geliefert = 0;
    {
      Ablagequelle quelle(t / "varlib/marlox/protokolle.json", f.versionen, f.dann_weg);
      o = mt::RunMarloxctlWithBinds({{t / "varlib", "/var/lib"}, {t / "opt", "/opt"}},
                                    {"logs", "aufraeumen"});
      geliefert = quelle.geliefert();
    }
    EXPECT_EQ(o.out, f.out);
    EXPECT_EQ(o.err, f.err);
    EXPECT_EQ(o.status, f.status);
    // Every version was read, or only the first when the command stopped there.
    EXPECT_EQ(geliefert, f.status == 0 ? static_cast<int>(f.versionen.size()) : 1);
    std::vector<std::string> da;
    for (const auto& e : fs::directory_iterator(logs + "/abo")) da.push_back(e.path().filename());
    std::sort(da.begin(), da.end());
    EXPECT_EQ(da, std::vector<std::string>(f.bleiben.begin(), f.bleiben.end()));
  }
}

/// A node for the interrupted runs, below test directories named `name`.
/// In the order of the run: 40 old WildFly files, one removal each; 32
/// orphaned directories of three files, four removals each (the files, then
/// the directory); 10 states beyond the last 20, two removals each.
struct Abbruchknoten {
  Abbruchknoten(const mt::TempDir& t, const std::string& name) : u(t, name) {
    for (int i = 0; i < 50; ++i) {
      dateien.Datei(wildfly + "/server.log." + std::to_string(1000 + i), "12345",
                    (i < 40 ? 30 : 1) * logrotate::kTag);
    }
    for (int a = 0; a < 8; ++a) {
      for (int d = 0; d < 6; ++d) {
        const std::string dir = logs + "/abo" + std::to_string(a) + "/d" + std::to_string(d);
        for (const char* f : {"access.log", "access.log.1", "error.log.2.gz"}) {
          dateien.Datei(dir + "/" + f, d == 1 ? "x" : "1234567", 40 * logrotate::kTag);
        }
        if (d == 1) dateien.Datei(dir + "/notiz.txt", "x", 40 * logrotate::kTag);
      }
    }
    for (int i = 0; i < 30; ++i) {
      dateien.Datei(zustand + "/staging/s" + std::to_string(100 + i) + "/state.json", "{}",
                    1 * logrotate::kTag);
    }
    std::string bekannt;
    for (int a = 0; a < 8; ++a) {
      bekannt += std::string(a ? ", " : "") + "\"/var/log/marlox/subscriptions/abo" +
                 std::to_string(a) + "/d0\"";
    }
    mt::WriteFile(
        zustand + "/protokolle.json",
        R"({"aufbewahrung": {"keepDays": 30, "wildflyKeepDays": 14}, "verzeichnisse": [)" +
            bekannt + "]}");
  }
  /// The test path of a path that the run reports.
  std::string hier(const std::string& real) const {
    for (const auto& [von, nach] : {std::pair{std::string("/opt/wildfly/standalone/log"), wildfly},
                                    std::pair{std::string("/var/log/marlox/subscriptions"), logs},
                                    std::pair{std::string("/var/lib/marlox"), zustand}}) {
      if (real.starts_with(von + "/")) return nach + real.substr(von.size());
    }
    ADD_FAILURE() << real;
    return real;
  }

  logrotate::namensraum::Ueberlagerung u;
  const std::string zustand = u.Hinzu("/var/lib/marlox");
  const std::string wildfly = u.Hinzu("/opt/wildfly/standalone/log");
  const std::string logs = u.Hinzu("/var/log/marlox/subscriptions");
};

/// The paths of the removal lines of a report, in order.
std::vector<std::string> Entfernt(const std::string& bericht) {
  std::vector<std::string> pfade;
  std::istringstream in(bericht);
  for (std::string z; std::getline(in, z);) {
    if (z.starts_with("  entfernt: ")) pfade.push_back(z.substr(12, z.rfind(" (") - 12));
  }
  return pfade;
}

// The run is killed with SIGKILL right before its N-th removal system call
// (strace delivers the signal as the call is entered, so that call never
// happens): at the first removal, inside the WildFly step, between two
// orphaned directories, between the files of one directory, before the
// directory itself, while states are pruned. Each time, what reached
// standard output is the complete run's report up to that moment, line for
// line, and every removal that happened is in it.
TEST(AbbruchDesLaufs, EveryRemovalThatHappenedIsOnStandardOutput) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  using logrotate::namensraum::ImNamensraum;
  mt::TempDir t;

  Abbruchknoten ganz(t, "ganz");
  const mt::RunOutcome voll = ImNamensraum(ganz.u.binds(), {}, {"logs", "aufraeumen"});
  ASSERT_EQ(voll.status, 0) << voll.err;
  const std::vector<std::string> alle = Entfernt(voll.out);
  ASSERT_EQ(alle.size(), 72u);
  ASSERT_TRUE(voll.out.ends_with("Zusammen: 72 Datei(en), 872 B frei geworden.\n")) << voll.out;

  const int kWildfly = 40, kVerwaist = 32 * 4, kStaende = 10 * 2;
  for (const int n : {1, 2, 20, kWildfly, kWildfly + 1, kWildfly + 2, kWildfly + 3, kWildfly + 4,
                      kWildfly + 5, kWildfly + 61, kWildfly + kVerwaist, kWildfly + kVerwaist + 1,
                      kWildfly + kVerwaist + 6, kWildfly + kVerwaist + kStaende}) {
    SCOPED_TRACE("killed before removal " + std::to_string(n));
    Abbruchknoten k(t, "runde" + std::to_string(n) + "-");
    const mt::RunOutcome o =
        ImNamensraum(k.u.binds(),
                     {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                      "inject=unlinkat:signal=SIGKILL:when=" + std::to_string(n)},
                     {"logs", "aufraeumen"});
    EXPECT_TRUE(o.signal == SIGKILL || o.status == 128 + SIGKILL) << o.status << " " << o.err;

    // The report up to the kill, in whole lines, and nothing that had not happened.
    EXPECT_TRUE(voll.out.starts_with(o.out)) << o.out;
    EXPECT_TRUE(o.out.empty() || o.out.ends_with("\n"));
    const std::vector<std::string> berichtet = Entfernt(o.out);
    const std::size_t geschehen =
        n <= kWildfly ? n - 1
                      : kWildfly + std::min(32, (n - kWildfly - 1) / 4);  // states: no lines
    EXPECT_EQ(berichtet.size(), geschehen);

    // Every removal that happened is on standard output; of the others at
    // most the one directory under way has lost some of its files.
    std::set<std::string> gemeldet(berichtet.begin(), berichtet.end());
    int angebrochen = 0;
    for (const std::string& p : alle) {
      const bool weg = !dateien.Da(k.hier(p));
      EXPECT_EQ(weg, gemeldet.contains(p)) << p;
      if (!weg && !p.starts_with("/opt/") &&
          std::distance(fs::directory_iterator(k.hier(p)), fs::directory_iterator()) < 3) {
        ++angebrochen;
      }
    }
    EXPECT_LE(angebrochen, 1);
    if (n > kWildfly + kVerwaist) {
      EXPECT_EQ(o.out, voll.out.substr(0, voll.out.find("Alte Staging")));
    }
  }
}

}  // namespace
}  // namespace marlox
