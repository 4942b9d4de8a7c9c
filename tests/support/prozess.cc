/*
 * Starts programs for the tests and gathers what came of them, and sets up the files, scripts and
 * PATH they run with. Each start ends in RunProcess; the two marloxctl runners only put together
 * the RunSpec for it, the one with binds by wrapping the command in a shell script inside a
 * private mount namespace. When a program cannot be started, RunProcess throws, while a started
 * program's failure comes back in the RunOutcome. ScopedPath changes the environment of the whole
 * test process, which later runs inherit.
 */
#include "support/prozess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace marlox::testing {
namespace {

// Starts from this process's environment and applies `changes`: a value sets the variable, nullopt
// removes it. The map keeps one entry per name, so a change replaces the inherited value instead
// of standing beside it.
std::vector<std::string> buildEnv(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    // The first '=' splits, so "A=b=c" gives A the value "b=c".
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

RunOutcome RunProcess(const RunSpec& aufruf) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // With O_CLOEXEC the child keeps only the copies dup2 makes on 0, 1 and 2. If it also inherited
  // the write end of its own input pipe, it would never see the end of its input.
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // Merged, both streams share one pipe, so `out` holds them in the order written. The error pipe
  // then has no writer left and ends at once, leaving `err` empty.
  posix_spawn_file_actions_adddup2(&fa, aufruf.merge_streams ? out_pipe[1] : err_pipe[1], 2);
  if (!aufruf.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, aufruf.cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : aufruf.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = buildEnv(aufruf.env);
  // argv and envp hold pointers into `aufruf.argv` and `env`; neither may change before the spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // As long as this process held a write end itself, read would never report the end and the loop
  // below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + strerror(rc));
  // Small inputs only; a pipe buffer holds them.
  if (!aufruf.input.empty()) {
    [[maybe_unused]] auto n = write(in_pipe[1], aufruf.input.data(), aufruf.input.size());
  }
  // Closed even when there is no input, so a child that reads standard input gets end of file
  // instead of waiting.
  close(in_pipe[1]);
  RunOutcome o;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* bufs[2] = {&o.out, &o.err};
  int open_fds = 2;
  // Both pipes are drained together, as a child blocked on one full pipe would never close the
  // other. The loop ends when the last holder of the write ends is gone, which includes background
  // processes that inherited them.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe stays in the array without waking
        // it.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // Waits only after the output is drained; a child blocked on a full pipe would never exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    o.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.signal = WTERMSIG(status);
  }
  return o;
}

RunOutcome RunMarloxctl(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env,
                        bool merge_streams) {
  RunSpec aufruf;
  aufruf.argv.push_back(MARLOX_BIN);
  aufruf.argv.insert(aufruf.argv.end(), args.begin(), args.end());
  aufruf.env = env;
  aufruf.merge_streams = merge_streams;
  return RunProcess(aufruf);
}

std::string PrivateMountNamespace() { return MARLOX_NAMENSRAUM; }

// Empty means available. The probe runs once per process and its answer is kept.
std::string MountNamespaceReason() {
  static const std::string reason = []() -> std::string {
    if (geteuid() != 0) return "braucht root";
    RunSpec aufruf;
    aufruf.argv = {PrivateMountNamespace(), "--grund"};
    try {
      const RunOutcome o = RunProcess(aufruf);
      if (o.status != 0)
        return "support/namensraum --grund endet mit Status " + std::to_string(o.status);
      // With status 0 the helper's output is the reason itself, and no output means that nothing
      // stands in the way.
      std::string grund = o.out;
      while (!grund.empty() && grund.back() == '\n') grund.pop_back();
      return grund.empty() ? "" : "keine privaten Mount-Namensräume: " + grund;
    } catch (const std::exception& e) {
      return std::string("keine privaten Mount-Namensräume: ") + e.what();
    }
  }();
  return reason;
}

bool MountNamespacesAvailable() { return MountNamespaceReason().empty(); }

RunOutcome RunMarloxctlWithBinds(const std::vector<Bind>& binds,
                                 const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env,
                                 bool merge_streams, const std::vector<std::string>& vorsatz) {
  // sh -c 'mount --bind "$1" "$2" && ... && shift N && exec "$@"' with the
  // mounts' paths and the command as positional parameters. /run is a
  // fresh one first: the node lock of a changing run lies there, and the
  // tests running at the same time must neither meet at this machine's lock
  // nor leave a file there. A test that binds a directory of its own over
  // /run or /run/marlox shares the lock among its runs.
  std::string script =
      "/bin/mount -t tmpfs -o mode=0755 marlox-run /run && /bin/mkdir /run/marlox || exit 99; ";
  std::vector<std::string> params;
  int n = 0;
  // Binds are mounted in the given order and after the fresh /run, so a later one may lie inside
  // an earlier one. A failed mount exits with 99 before the command starts.
  for (const Bind& b : binds) {
    // "${10}", not "$10": the shell reads the latter as "$1" and a "0".
    script += "mount --bind \"${" + std::to_string(n + 1) + "}\" \"${" + std::to_string(n + 2) +
              "}\" || exit 99; ";
    params.push_back(b.source);
    params.push_back(b.target);
    n += 2;
  }
  // Two binds take $1 to $4, so n is 4 and after the shift "$@" is `vorsatz`, the binary and its
  // arguments. exec puts the command in the shell's place, so no shell stands between it and the
  // caller.
  script += "shift " + std::to_string(n) + "; exec \"$@\"";
  RunSpec aufruf;
  // The last "sh" becomes $0; without it the first bind's source would be taken for $0 and all
  // parameters would shift by one.
  aufruf.argv = {PrivateMountNamespace(), "/bin/sh", "-c", script, "sh"};
  aufruf.argv.insert(aufruf.argv.end(), params.begin(), params.end());
  aufruf.argv.insert(aufruf.argv.end(), vorsatz.begin(), vorsatz.end());
  aufruf.argv.push_back(MARLOX_BIN);
  aufruf.argv.insert(aufruf.argv.end(), args.begin(), args.end());
  aufruf.env = env;
  aufruf.merge_streams = merge_streams;
  return RunProcess(aufruf);
}

// Turns "a.marlox-neu.123" into "a.marlox-neu", so texts from runs with different process numbers
// compare equal.
std::string TempNamesUnnumbered(std::string text) {
  static const std::regex nummer(R"((\.marlox-neu)\.[0-9]+)");
  return std::regex_replace(text, nummer, "$1");
}

TempDir::TempDir() {
  std::string templ = std::filesystem::temp_directory_path().string() + "/marlox-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// An existing file is truncated in place and keeps its inode, so a bind mount of it shows the new
// content.
void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("write " + path);
  }
  // Set explicitly because the umask limits the mode of a newly created file, and an existing one
  // keeps its old mode.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A missing file and an empty one both give ""; a file that exists but cannot be opened still
// throws.
std::string ReadFileIfAny(const std::string& path) {
  return std::filesystem::exists(path) ? ReadFile(path) : "";
}

// Goes down by descriptor, since each level adds two bytes to the path: 3000 levels make 6000,
// more than Linux's 4096 for one path. `top` must not already contain a "d", or mkdirat fails.
void MakeDeepChain(const std::string& top, int depth) {
  std::filesystem::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    if (::mkdirat(fd, "d", 0755) != 0) throw std::runtime_error("mkdirat in " + top);
    // A file at every hundredth level: depth 250 gives three, at i = 0, 100 and 200.
    if (i % 100 == 0) {
      const int f = ::openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (f < 0) throw std::runtime_error("create in " + top);
      ::close(f);
    }
    const int unten = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    // Only the current level stays open, so depth does not use up descriptors. A failed open ends
    // the loop and throws below.
    fd = unten;
  }
  if (fd < 0) throw std::runtime_error("open in " + top);
  ::close(fd);
}

void WriteScript(const std::string& dir, const std::string& name, const std::string& body) {
  WriteFile(dir + "/" + name, "#!/bin/sh\n" + body, 0755);
}

// Logs before `body` runs, so a body that exits early is still recorded. "id" called with -u root
// appends "id -u root"; $* joins the arguments with blanks, so their boundaries are lost. `log`
// stands in single quotes and must contain none.
void WriteLoggingScript(const std::string& dir, const std::string& name, const std::string& log,
                        const std::string& body) {
  WriteScript(dir, name, "printf '%s\\n' \"" + name + " $*\" >> '" + log + "'\n" + body + "\n");
}

// `dir` comes first, so its programs hide those of the same name further along.
std::string PathWith(const std::string& dir) {
  const char* p = std::getenv("PATH");
  return dir + ":" + (p ? p : "/usr/bin:/bin");
}

ScopedPath::ScopedPath(const std::string& path) {
  if (const char* p = std::getenv("PATH")) old_ = p;
  setenv("PATH", path.c_str(), 1);
}

// An unset PATH is removed again rather than left empty. Nested scopes must end in reverse order,
// as each restores what it found.
ScopedPath::~ScopedPath() {
  if (old_) {
    setenv("PATH", old_->c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

}  // namespace marlox::testing
