/*
 * Gives tests network peers that misbehave in known ways, a view of a PostgreSQL standby, and a
 * child process that runs beside the test. The listener, the closed port and the resolver each
 * hold a bound loopback socket for their lifetime and never answer on it. Hintergrund spawns a
 * program with its output on two pipes; the test can signal it, wait for its end with a limit, or
 * read all output until it ends. Both ways of waiting record the exit through reap, so the process
 * is collected once.
 */
#include "support/netz.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/pg.h"

extern char** environ;

namespace marlox::testing {
namespace {

// For a socket bound to port 0 this is how the port chosen by the kernel is learned.
int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("getsockname");
  }
  return ntohs(a.sin_port);
}

// sin_port stays 0, so the kernel picks a free port and tests running side by side do not collide.
// SOCK_CLOEXEC keeps programs the test starts from inheriting the socket and holding the port.
int boundTcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind 127.0.0.1");
  }
  return fd;
}

}  // namespace

const PgStandby& PgStandby::Get() {
  static const PgStandby s = [] {
    const char* p = std::getenv("MARLOX_STANDBY_ENV");
    // An empty variable counts as unset and falls back to the default path.
    const std::string file = p != nullptr && *p != '\0' ? p : MARLOX_STANDBY_ENV_DEFAULT;
    std::ifstream in(file);
    if (!in) throw std::runtime_error("no standby: " + file + " is missing (fixture \"standby\")");
    PgStandby r;
    std::string line;
    while (std::getline(in, line)) {
      // 20 is the length of "MARLOX_STANDBY_HOST=" and equally of the port's prefix.
      if (line.starts_with("MARLOX_STANDBY_HOST=")) r.host = line.substr(20);
      if (line.starts_with("MARLOX_STANDBY_PORT=")) r.port = line.substr(20);
    }
    return r;
  }();
  return s;
}

bool PgStandby::Hat(const std::string& db) const {
  // Straight through libpq: a standby still starting up is no test failure,
  // only a reason to ask again.
  const std::string sql = "SELECT 1 FROM pg_database WHERE datname = '" + db + "'";
  const char* keys[] = {"host", "port", "user", "dbname", nullptr};
  const char* vals[] = {host.c_str(), port.c_str(), "postgres", "postgres", nullptr};
  // 200 tries with 100 ms between them: about 20 seconds, plus the time the connections take,
  // before the answer is no.
  for (int i = 0; i < 200; ++i) {
    PGconn* c = PQconnectdbParams(keys, vals, 0);
    bool da = false;
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, sql.c_str());
      da = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
      PQclear(r);
    }
    PQfinish(c);
    if (da) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The kernel completes the handshake for a listening socket even though accept is not called here.
// A client therefore connects and then waits for a reply that does not come.
StummerListener::StummerListener() : fd_(boundTcp()), port_(portOf(fd_)) {
  if (::listen(fd_, 64) != 0) throw std::runtime_error("listen");
}
StummerListener::~StummerListener() { ::close(fd_); }

// Bound but not listening, so a connection attempt is refused at once. Keeping the socket open
// stops another program from taking the port meanwhile.
GeschlossenerPort::GeschlossenerPort() : fd_(boundTcp()), port_(portOf(fd_)) {}
GeschlossenerPort::~GeschlossenerPort() { ::close(fd_); }

StummerResolver::StummerResolver() {
  // An address of its own in 127/8 keeps clear of a local resolver on
  // 127.0.0.1 or 127.0.0.53.
  const std::string addr = "127.83." + std::to_string(getpid() % 250 + 1) + ".53";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  // Port 53 usually needs privileges. Failing to get it does not throw; fd_ and addr_ are set only
  // after a successful bind.
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  addr_ = addr;
}
StummerResolver::~StummerResolver() {
  if (fd_ >= 0) ::close(fd_);
}

// With a server that stays silent, two attempts of 30 seconds each can hold a lookup for about a
// minute.
std::string StummerResolver::ResolvConf() const {
  return "nameserver " + addr_ + "\noptions timeout:30 attempts:2\n";
}

Hintergrund::Hintergrund(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (const auto eq = kv.find('='); eq != std::string::npos) {
      merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Settings of the test win over the inherited ones, and a key without a value removes the
  // variable from the child.
  for (const auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : merged) envs.push_back(k + "=" + v);
  // These pointers lead into `envs` and `argv`, so neither may change before the spawn.
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 lose the close-on-exec flag, while the original pipe ends close in
  // the child. The parent closes its write ends after the spawn, or LeseAlles would never see the
  // end of the output.
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
}

Hintergrund::~Hintergrund() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::close(out_fd_);
  ::close(err_fd_);
}

// Only for use before the process is reaped; afterwards its number may belong to another one.
void Hintergrund::Signal(int sig) const { ::kill(pid_, sig); }

void Hintergrund::reap(int st) {
  reaped_ = true;
  // A process ended by a signal gives -1.
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Asks before it looks at the clock, so a limit of 0 still checks once. It does not read the
// pipes: a child that fills one blocks and will not end in time.
bool Hintergrund::EndetBinnen(std::chrono::milliseconds frist) {
  const auto ende = std::chrono::steady_clock::now() + frist;
  while (!reaped_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reap(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= ende) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits on both pipes together, since reading one to its end first could leave the child blocked
// on the other. There is no time limit, and a pipe ends only when every process holding its write
// end has closed it.
void Hintergrund::LeseAlles() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* bufs[2] = {&out, &err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores a negative descriptor, so the finished pipe does not wake it again.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (!reaped_) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reap(st);
  }
}

}  // namespace marlox::testing
