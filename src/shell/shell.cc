#include "shell/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"

extern char** environ;

namespace marlox::shell {
namespace {

using namespace std::chrono_literals;

/// How long output is still read after the program has been killed at its
/// deadline: a child it left behind may hold the pipes open for much longer,
/// and the deadline must bound the call.
constexpr auto kDrainAfterKill = 200ms;

/// Poll interval where the kernel offers no process descriptor.
constexpr int kFallbackPollMs = 10;

/// How long an interrupted program has to end after SIGTERM before its
/// process group gets SIGKILL.
constexpr auto kGnadenfrist = 2s;

/// How often a cancellation flag is looked at while a program runs.
constexpr int kFlagPollMs = 50;

/// systemctl verbs that start units; built at program start, read-only after.
const std::set<std::string, std::less<>> kStartingVerbs = {
    "start", "restart", "try-restart", "reload-or-restart", "try-reload-or-restart", "condrestart"};

/// The text of a lookup that failed on a path that holds a slash, or "".
std::string checkExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::Sys("stat", path, errno).message();
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return ErrnoText(EACCES);
  return "";
}

/// Reads what is available; returns false at end of file or on an error,
/// which it records in `error` ("read |1: input/output error").
bool drain(int fd, int stream, std::string& into, std::string& error) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (error.empty()) error = "read |" + std::to_string(stream) + ": " + ErrnoText(errno);
    return false;
  }
}

/// The outcome of waiting for the program, before the exit code is derived.
struct Wait {
  bool started = false;
  std::string start_error;              ///< lookup or start failure
  int status = 0;                       ///< waitpid status when started
  std::string copy_error;               ///< the output could not be collected whole
  bool killed_for_error = false;        ///< ended by the runner because collecting failed
  Lauf::Ende ende = Lauf::Ende::kNone;  ///< why the runner ended the program, if it did
};

/// A started program: its process, the read ends of the pipes on its standard
/// output and standard error (non-blocking), and its process descriptor
/// where the kernel offers one.
struct Child {
  pid_t pid = -1;
  Fd out;
  Fd err;
  Fd pidfd;
};

/// The two ends of a pipe, both closed on exec.
struct Pipe {
  Fd read;
  Fd write;
};

/// Opens a pipe; 0, or the errno of the failure.
int openPipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return 0;
}

/// Starts the program at `path` with `args`: standard input from /dev/null,
/// both output streams into pipes, every signal at its default and none
/// blocked. The error is the start failure as the run reports it
/// ("fork/exec <path>: <reason>").
Expected<Child> spawn(const std::string& path, const Args& args) {
  Pipe po, pe;
  if (int e = openPipe(po); e != 0 || (e = openPipe(pe)) != 0) {
    return Fail("fork/exec " + path + ": " + ErrnoText(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, po.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, pe.write.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own: Ctrl-C on the terminal reaches the tool alone, which
  // ends the program when it chooses (and not the program of an undo), and
  // an interrupt ends whatever the program started besides.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Child k;
  const int rc = ::posix_spawn(&k.pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail("fork/exec " + path + ": " + ErrnoText(rc));
  // Only the child writes now: the pipes reach end of file when it is gone.
  (void)po.write.Close();
  (void)pe.write.Close();
  k.out = std::move(po.read);
  k.err = std::move(pe.read);
  ::fcntl(k.out.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(k.err.get(), F_SETFL, O_NONBLOCK);
  k.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, k.pid, 0)));
  return k;
}

/// Waits until the program is gone; its wait status lands in `status` (which
/// stays as it was when there is nothing to wait for).
void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

/// Ends the program with SIGKILL and waits until it is gone.
void killAndReap(pid_t pid, int& status) {
  ::kill(pid, SIGKILL);
  reap(pid, status);
}

/// True when the program has exited; it is not reaped, so its process id,
/// and with it its process group, cannot be taken by another process yet.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // nothing left to wait for counts as gone
  }
  return info.si_pid == pid;
}

/// Collects the output of the started program `k` into `out` and `err` until
/// it has exited and both streams are at end of file. Closes the read ends it
/// has finished with, and reaps the program.
///
/// When the deadline of `lauf` passes first, the program is killed and
/// reaped, and what it left in the pipes is read for a short while longer.
/// When the signal of `lauf` comes, the program's process
/// group gets SIGTERM, and SIGKILL when it has not ended after the grace;
/// whatever of the group is still there when the program has gone is killed.
Wait collect(const Lauf& lauf, Child& k, std::string& out, std::string& err,
             const std::string& was) {
  const Progress& progress = lauf.fortschritt();
  const auto start = Clock::now();
  auto zeigen = start + 1s;  // the next moment to show the program at
  bool gezeigt = false;
  Wait w;
  w.started = true;
  bool exited = false;  // seen, but reaped only at the end (the group stays ours)
  bool reaped = false;
  bool draining = false;  // output is read only a little longer
  bool group_killed = false;
  Clock::time_point drain_until{};
  Clock::time_point grace_until{};
  const auto readOnABit = [&] {
    draining = true;
    drain_until = Clock::now() + kDrainAfterKill;
  };

  for (;;) {
    if (!exited) exited = hasExited(k.pid);
    if (exited && !k.out && !k.err) break;
    if (w.ende == Lauf::Ende::kNone) {
      w.ende = lauf.Ended();
      if (w.ende == Lauf::Ende::kDeadline) {
        if (!exited) {
          killAndReap(k.pid, w.status);
          exited = reaped = true;
        }
        readOnABit();
      } else if (w.ende == Lauf::Ende::kCancelled) {
        ::kill(-k.pid, SIGTERM);
        grace_until = Clock::now() + kGnadenfrist;
      }
    }
    if (w.ende == Lauf::Ende::kCancelled && !group_killed && Clock::now() >= grace_until) {
      ::kill(-k.pid, SIGKILL);
      group_killed = true;
      readOnABit();
    }
    int timeout;
    if (draining) {
      timeout = Deadline(drain_until).PollTimeoutMs();
      if (timeout == 0) break;
    } else if (w.ende == Lauf::Ende::kCancelled) {
      timeout = Deadline(grace_until).PollTimeoutMs();
    } else {
      timeout = lauf.deadline().PollTimeoutMs();
      // A flag raised by another thread wakes no poll: look at it often.
      if (lauf.Cancellable() && (timeout < 0 || timeout > kFlagPollMs)) timeout = kFlagPollMs;
    }
    if (!exited && !k.pidfd && (timeout < 0 || timeout > kFallbackPollMs)) {
      timeout = kFallbackPollMs;
    }
    if (progress && !exited) {
      if (Clock::now() >= zeigen) {
        progress.show(was, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start));
        gezeigt = true;
        zeigen += 1s;
      }
      const int bis = Deadline(zeigen).PollTimeoutMs();
      if (timeout < 0 || timeout > bis) timeout = bis;
    }
    pollfd fds[3];
    nfds_t n = 0;
    const auto add = [&](const Fd& fd) {
      fds[n].fd = fd.get();
      fds[n].events = POLLIN;
      fds[n].revents = 0;
      ++n;
    };
    if (k.out) add(k.out);
    if (k.err) add(k.err);
    if (!exited && k.pidfd) add(k.pidfd);
    const int pr = ::poll(fds, n, timeout);
    if (pr < 0 && errno != EINTR) {
      // Without poll nothing more can be collected: end the program rather
      // than leave it running, and report the run as failed.
      w.copy_error = "poll: " + ErrnoText(errno);
      if (!reaped) {
        killAndReap(k.pid, w.status);
        reaped = true;
        w.killed_for_error = true;
      }
      break;
    }
    if (pr <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == k.out.get()) {
        if (!drain(k.out.get(), 1, out, w.copy_error)) (void)k.out.Close();
      } else if (fds[i].fd == k.err.get()) {
        if (!drain(k.err.get(), 2, err, w.copy_error)) (void)k.err.Close();
      }
    }
  }
  // Before the caller reports the program's output.
  if (gezeigt && progress.done) progress.done();
  if (!reaped) {
    // Nothing that an interrupted program started may outlive it. The
    // program is not reaped yet, so its group is still its own.
    if (w.ende == Lauf::Ende::kCancelled) ::kill(-k.pid, SIGKILL);
    if (exited) {
      reap(k.pid, w.status);
    } else {
      killAndReap(k.pid, w.status);
    }
  }
  return w;
}

/// Derives the exit code and appends the runner's note to `err`.
int exitCode(const Wait& w, std::string& err) {
  if (!w.started) {
    if (err.empty()) err = w.start_error;
    return -1;
  }
  const bool interrupted = w.ende == Lauf::Ende::kCancelled;
  if (!interrupted && WIFEXITED(w.status) && WEXITSTATUS(w.status) != 0) {
    return WEXITSTATUS(w.status);
  }
  if (!interrupted && (WIFEXITED(w.status) || w.killed_for_error)) {
    // The program succeeded, but its output is not whole: that is no success.
    if (w.copy_error.empty()) return 0;
    if (err.empty()) err = w.copy_error;
    return -1;
  }
  if (!err.empty() && err.back() != '\n') err.push_back('\n');
  if (w.ende == Lauf::Ende::kDeadline) {
    err += "Zeitgrenze überschritten, der Befehl wurde abgebrochen (" + ProcessStateText(w.status) +
           ")";
  } else {
    // An interrupted program that ended on its own after SIGTERM still did
    // not finish its work: the run failed whatever its status says.
    err += "Der Befehl wurde von außen beendet (" + ProcessStateText(w.status) + ")";
  }
  return -1;
}

}  // namespace

std::string Result::Output() const {
  std::string text(text::TrimRight(Stdout, '\n'));
  if (!Stderr.empty()) {
    if (!text.empty()) text.push_back('\n');
    text.append(text::TrimRight(Stderr, '\n'));
  }
  return text;
}

bool Record(Report& r, const Result& run, std::string_view failure) {
  r.Append(run.Output());
  if (!run.OK()) r.error = Error(std::string(failure));
  return run.OK();
}

Lookup LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    const std::string problem = checkExecutable(name);
    if (problem.empty()) return {name, ""};
    return {"", "exec: " + text::Quote(name) + ": " + problem};
  }
  const char* env = std::getenv("PATH");
  const std::string path_var = env ? env : "";
  for (std::string_view dir : text::Split(path_var, ':')) {
    std::string candidate = dir.empty() ? "." : std::string(dir);
    candidate += "/" + name;
    if (name.empty() || !checkExecutable(candidate).empty()) continue;
    // An empty or relative PATH element would let whatever lies in the
    // current directory (a customer's web space, say) run as root in place
    // of a missing tool.
    if (candidate.front() != '/') {
      return {"", "exec: " + text::Quote(name) +
                      ": cannot run executable found relative to current directory"};
    }
    return {candidate, ""};
  }
  return {"", "exec: " + text::Quote(name) + ": executable file not found in $PATH"};
}

std::string ProcessStateText(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  const int sig = WTERMSIG(wait_status);
  const char* desc = ::strsignal(sig);
  std::string text = "signal: ";
  std::string d = desc ? desc : "signal " + std::to_string(sig);
  for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  text += d;
  if (WCOREDUMP(wait_status)) text += " (core dumped)";
  return text;
}

namespace {

/// Runs `name` with `args` until it ends or `lauf` ends it.
Result runUnter(const Lauf& lauf, const std::string& name, const Args& args) {
  const auto start = Clock::now();
  Result r;
  r.Cmd = name + " " + text::Join(args, " ");
  const Lookup found = LookPath(name);
  Wait w;
  if (lauf.Abgebrochen()) {
    // The step's signal has come: no forward work begins after it.
    r.Abgebrochen = true;
    w.start_error = "nicht gestartet: der Lauf wurde abgebrochen";
  } else if (found.path.empty()) {
    w.start_error = found.error;
  } else if (Expected<Child> k = spawn(found.path, args); !k) {
    w.start_error = k.error().message();
  } else {
    // What the terminal shows of it: the command line, as the result names it.
    w = collect(lauf, *k, r.Stdout, r.Stderr, args.empty() ? name : r.Cmd);
  }
  r.ExitCode = exitCode(w, r.Stderr);
  if (w.ende == Lauf::Ende::kCancelled) r.Abgebrochen = true;
  r.Duration = Clock::now() - start;
  return r;
}

}  // namespace

Result Run(std::chrono::nanoseconds timeout, const std::string& name, const Args& args,
           const Lauf& lauf) {
  return runUnter(lauf.Within(std::chrono::duration_cast<Clock::duration>(timeout)), name, args);
}

std::vector<std::string> StartendeUnits(const Args& args) {
  bool now = false;
  const std::string* verb = nullptr;
  std::vector<std::string> units;
  for (const std::string& a : args) {
    if (!a.empty() && a.front() == '-') {
      if (a == "--now") now = true;
      continue;
    }
    if (verb == nullptr) {
      verb = &a;
    } else {
      units.push_back(a);
    }
  }
  if (verb == nullptr) return {};
  if (kStartingVerbs.contains(*verb) || (*verb == "enable" && now)) return units;
  return {};
}

void ResetFailed(const std::vector<std::string>& units, const Lauf& lauf) {
  // Not shown: a reset is over before anyone could read about it.
  const Lauf still = lauf.OhneAnzeige();
  for (const std::string& unit : units) Run(20s, "systemctl", {"reset-failed", unit}, still);
}

Result Systemd(std::chrono::nanoseconds timeout, const Args& args, const Lauf& lauf) {
  ResetFailed(StartendeUnits(args), lauf);
  return Run(timeout, "systemctl", args, lauf);
}

bool IsActive(const std::string& unit) {
  return Run(10s, "systemctl", {"is-active", "--quiet", unit}).OK();
}

bool Exists(const std::string& name) { return !LookPath(name).path.empty(); }

}  // namespace marlox::shell
