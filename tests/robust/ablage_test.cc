// The retention file changing while `logs aufraeumen` runs. The command reads
// it once for the settings and the orphan step reads it again for the list
// of directories still in use; the node agent may rewrite it in between.
// The file is a named pipe here that hands each read the next version, so
// the change lands exactly between the two reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "logrotate/logrotate.h"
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

void Alt(const std::string& pfad, const std::string& inhalt, int tage) {
  mt::WriteFile(pfad, inhalt);
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(tage) * 86400;
  const timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, pfad.c_str(), ts, 0);
}

/// The decoder's message for a retention file holding `inhalt`.
std::string Decodierfehler(const mt::TempDir& t, const std::string& inhalt) {
  mt::WriteFile(t / "probe.json", inhalt);
  auto a = logrotate::AblageLesen(t / "probe.json");
  return a ? "(decoded)" : a.error().message();
}

TEST(AblageErsetzt, SecondReadDecidesTheKnownDirectoriesFirstReadTheSettings) {
  if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << "no mount namespaces";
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
    Alt(logs + "/abo/x/access.log", "12345", 40);
    Alt(logs + "/abo/y/access.log", "12345", 40);
    Alt(logs + "/abo/z/access.log", "12345", 10);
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

}  // namespace
}  // namespace marlox
