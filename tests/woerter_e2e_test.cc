// Words that no command reads are refused before anything is done: a node
// with something to remove and fake outside programs, a database port that
// records any session, and the binary run with an extra word in each place
// an operator might put one. Not one entry of the tree may change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "logrotate/baum_test.h"
#include "logrotate/namensraum_test.h"
#include "support/prozess.h"
#include "support/usage.h"
#include "wanderung/wanderung.h"

namespace marlox {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;
using Args = std::vector<std::string>;

/// A database port that accepts nothing itself: a connection attempt waits
/// in its backlog, where `Besucht` finds it.
class Datenbankport {
 public:
  // Binds to loopback with port 0, left so by the zeroed address, so the kernel picks a free port.
  // getsockname writes the chosen one back into the same struct, which is why port_ can be read
  // from it afterwards. The || chain keeps the order socket, bind, listen, getsockname and stops
  // at the first failure.
  Datenbankport() {
    // Non-blocking, so that accept4 in Besucht returns at once when nobody has connected instead
    // of hanging the test. Close-on-exec keeps the listener out of the processes the test starts.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
  }
  ~Datenbankport() { ::close(fd_); }
  Datenbankport(const Datenbankport&) = delete;
  Datenbankport& operator=(const Datenbankport&) = delete;
  // Carries no credentials; lauf passes user and password in variables of their own.
  std::string Url() const { return "postgresql://127.0.0.1:" + std::to_string(port_) + "/marlox"; }
  /// Whether a client has connected since the last call.
  bool Besucht() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // An empty backlog is the one failure that means no visit. Other errors count as a visit, so a
    // broken listener fails the test rather than letting it pass unnoticed.
    if (c < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    ::close(c);
    while (true) {  // empty the backlog for the next case
      const int d = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (d < 0) return true;
      ::close(d);
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The exact stderr text of a refusal. The word stands in it unchanged between quotes, so an empty
// argument gives a line that starts with "".
std::string abgelehnt(const std::string& wort) {
  return "\"" + wort + "\" wird nicht verstanden. Es wurde nichts verändert.\n";
}

// GoogleTest builds a new fixture for each TEST_F, so tree, call log and port start fresh per test
// but are shared by the lauf calls within it.
class UngeleseneWoerter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mt::MountNamespacesAvailable()) GTEST_SKIP() << mt::MountNamespaceReason();
    const std::string zustand = u.Hinzu("/var/lib/marlox");
    const std::string wildfly = u.Hinzu("/opt/wildfly/standalone/log");
    const std::string logs = u.Hinzu("/var/log/marlox/subscriptions");
    u.Hinzu("/etc/systemd/system");
    const logrotate::Baum baum;
    // Ages lie beyond the limits written below: 40 against wildflyKeepDays 14 here, 60 against
    // keepDays 30 for the access log. A clean-up that did run would therefore have files to
    // delete.
    baum.Datei(wildfly + "/server.log.1", "x", 40 * logrotate::kTag);
    baum.Datei(logs + "/7/alt.example/access.log.1", "12345", 60 * logrotate::kTag);
    for (int i = 0; i < 22; ++i) fs::create_directories(zustand + "/staging/s" + std::to_string(i));
    mt::WriteFile(zustand + "/protokolle.json",
                  R"({"aufbewahrung": {"keepDays": 30, "wildflyKeepDays": 14}})");
    // This assignment replaces the whole vector, so the meminfo bind has to be appended after it.
    binds = u.binds();
    mt::WriteFile(t / "meminfo", "MemTotal:  8388608 kB\nSwapTotal:  0 kB\n");
    binds.push_back({t / "meminfo", "/proc/meminfo"});
    for (const char* name :
         {"systemctl", "uname", "systemd-detect-virt", "findmnt", "fallocate", "dd", "mkswap",
          "swapon", "sysctl", "id", "usermod", "redis-cli", "redis-server", "rspamadm", "cscli"}) {
      // Each fake succeeds and logs its call, so a command that got as far as starting one leaves
      // a trace in aufrufe.
      mt::WriteLoggingScript(t / "bin", name, t / "aufrufe", "exit 0");
    }
  }

  /// Runs one case and checks that nothing was read, changed or started.
  mt::RunOutcome lauf(const Args& args) {
    // The snapshot is taken anew for each run and covers all of t, including the fakes and their
    // log.
    const auto vorher = logrotate::Aufnahme(t.path());
    const mt::RunOutcome o = mt::RunMarloxctlWithBinds(binds, args,
                                                       {{"PATH", mt::PathWith(t / "bin")},
                                                        {"MARLOX_DB_URL", db.Url()},
                                                        {"MARLOX_DB_USER", "marlox"},
                                                        {"MARLOX_DB_PASSWORD", "x"}});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(logrotate::Aufnahme(t.path()), vorher);
    EXPECT_EQ(mt::ReadFileIfAny(t / "aufrufe"), "");
    // Besucht also drains the backlog, so a connection is charged to the run that made it and not
    // to the next one.
    EXPECT_FALSE(db.Besucht()) << "a database session was opened";
    return o;
  }

  // Must stay declared before u, which is constructed from it and has to be destroyed first.
  mt::TempDir t;
  logrotate::namensraum::Ueberlagerung u{t};
  std::vector<mt::Bind> binds;
  Datenbankport db;
};

// What may follow the word that is refused. None of it may alter the answer; even --help must not
// turn the refusal into a usage text with status 0.
const Args kDahinter[] = {{}, {"-x"}, {"--help"}, {"--dry-run"}};

TEST_F(UngeleseneWoerter, NodeCommandsRefuseEveryFurtherArgument) {
  std::vector<Args> befehle = {{"logs", "aufraeumen"}, {"logs", "vorschau"}};
  for (const std::string& k : wanderung::Alle()) befehle.push_back({"wanderung", k});
  // Without a further word this identifier ends with status 1. Expecting 2 here pins down that
  // surplus words are refused before the identifier is looked up.
  befehle.push_back({"wanderung", "W-004-gibt-es-nicht"});
  for (const Args& befehl : befehle) {
    // The empty string counts as a word as well. With the five steps that wanderung_e2e_test.cc
    // expects, this makes 8 commands, 6 words and 2 endings, so 96 runs.
    for (const std::string wort : {"jetzt", "-x", "--help", "--dry-run", "-n", ""}) {
      for (const Args& rest : {Args{}, Args{"--help"}}) {
        Args args = befehl;
        args.push_back(wort);
        args.insert(args.end(), rest.begin(), rest.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const mt::RunOutcome o = lauf(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, abgelehnt(wort));
      }
    }
  }
}

TEST_F(UngeleseneWoerter, OptionSetsRefuseWhatRemainsWhereParsingStops) {
  const std::vector<Args> befehle = {
      {"auth", "emergency-token", "--user", "anna"},
      {"auth", "unlock", "--user", "anna"},
      {"node", "token", "--hostname", "web1"},
      {"node", "role", "--hostname", "web1", "--add", "dns"},
      {"panel", "cert", "--out", t / "panel"},
      {"status"},
      {"status", "--json"},
      // Before the options, so the required ones are missing too.
      {"auth", "unlock"},
      {"node", "role"},
  };
  // Each entry pairs the arguments that stop parsing with the word the refusal must name. A lone
  // "-" is named itself, whereas "--" only ends the options and the word after it is named, even
  // if it looks like an option, as "--user" does.
  const std::pair<Args, std::string> halte[] = {
      {{"db"}, "db"}, {{"-"}, "-"}, {{"--", "db"}, "db"}, {{"--", "--user"}, "--user"}};
  for (const Args& befehl : befehle) {
    for (const auto& [halt, wort] : halte) {
      for (const Args& rest : kDahinter) {
        Args args = befehl;
        args.insert(args.end(), halt.begin(), halt.end());
        args.insert(args.end(), rest.begin(), rest.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const mt::RunOutcome o = lauf(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, abgelehnt(wort));
      }
    }
  }
  // Options after the word that stopped parsing are not read either.
  const mt::RunOutcome o = lauf({"node", "token", "--roles", "web", "db", "--minutes", "5"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, abgelehnt("db"));
}

// Arguments are read from left to right, so an unknown option or --help standing before "db" is
// answered first and "db" is never mentioned. Help ends with status 0 and still prints to stderr,
// since lauf expects an empty stdout.
TEST_F(UngeleseneWoerter, AnOptionBeforeTheStopKeepsTheParsersOwnAnswer) {
  const std::string usage = testing::kUnlockUsage;
  const mt::RunOutcome fremd = lauf({"auth", "unlock", "--dry-run", "db"});
  EXPECT_EQ(fremd.status, 2);
  EXPECT_EQ(fremd.err, "flag provided but not defined: -dry-run\n" + usage);
  const mt::RunOutcome hilfe = lauf({"auth", "unlock", "--help", "db"});
  EXPECT_EQ(hilfe.status, 0);
  EXPECT_EQ(hilfe.err, usage);
}

}  // namespace
}  // namespace marlox
