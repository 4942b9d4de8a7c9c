// The line that shows a step's long program on the operator's terminal, as
// a process: standard error on a pseudo-terminal gets it, rewritten in place
// and cleared; standard error on a pipe gets nothing; the report on standard
// output is the same bytes either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "support/killpunkte.h"
#include "support/prozess.h"

namespace marlox {
namespace {

namespace kp = marlox::testing::killpunkte;
namespace mt = marlox::testing;

/// The main side of a pseudo-terminal and the path of its other side.
class Pty {
 public:
  Pty() : fd_(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    if (fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0) name_ = ::ptsname(fd_);
  }
  ~Pty() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Name() const { return name_; }
  /// What the terminal has received so far.
  std::string Lesen() const {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }

 private:
  int fd_;
  std::string name_;
};

/// W-002 on a node whose nginx restart takes a second and a half;
/// `neu_geladen` is what systemd's reload prints.
kp::Fall nginxLangsam(const std::string& neu_geladen = "") {
  kp::Fall f;
  f.args = {"wanderung", "W-002-nginx-dateigrenze"};
  f.aufbauen = [neu_geladen](kp::Knoten& k) {
    k.Programm("systemctl",
               "case \"$1\" in\n"
               "  is-active) echo active ;;\n"
               "  show) echo 1 ;;\n"
               "  daemon-reload) printf '" +
                   neu_geladen +
                   "' ;;\n"
                   "  restart) sleep 1.5; echo 'Max open files 65535 65535 files' > /proc/1/limits "
                   ";;\n"
                   "esac\n");
    k.Proc("/proc/1/limits", "Max open files 1024 1024 files\n");
  };
  return f;
}

// The terminal sees the line once a second, then its clearing, and nothing else.
TEST(Anzeige, ALongProgramOnTheTerminalOnly) {
  if (!kp::Verfuegbar()) GTEST_SKIP() << "needs root, mount namespaces and strace";
  const Pty pty;
  ASSERT_FALSE(pty.Name().empty());
  kp::Fall f = nginxLangsam();
  mt::TempDir t;
  const mt::RunOutcome pipe = kp::Laufen(kp::Bauen(t / "pipe", f), f);
  EXPECT_EQ(pipe.status, 0) << pipe.err;
  EXPECT_EQ(pipe.err, "");

  f.standardfehler = pty.Name();
  const mt::RunOutcome terminal = kp::Laufen(kp::Bauen(t / "terminal", f), f);
  EXPECT_EQ(terminal.status, 0);
  EXPECT_EQ(terminal.out, pipe.out);
  EXPECT_EQ(pty.Lesen(), "\rläuft: systemctl restart nginx (1 s)\033[K\r\033[K");
}

// The report shares the terminal, and the reload's output stands there
// without its line end: no line is drawn over it, the terminal shows the
// report alone.
TEST(Anzeige, NeverOverAProgramsOutputWithoutItsLineEnd) {
  if (!kp::Verfuegbar()) GTEST_SKIP() << "needs root, mount namespaces and strace";
  const Pty pty;
  ASSERT_FALSE(pty.Name().empty());
  kp::Fall f = nginxLangsam("neu geladen");
  mt::TempDir t;
  const mt::RunOutcome pipe = kp::Laufen(kp::Bauen(t / "pipe", f), f);
  ASSERT_NE(pipe.out.find("neu geladen"), std::string::npos) << pipe.out;
  f.standardfehler = f.standardausgabe = pty.Name();
  const mt::RunOutcome terminal = kp::Laufen(kp::Bauen(t / "terminal", f), f);
  EXPECT_EQ(terminal.status, 0);
  std::string erwartet;  // the terminal ends each line with a carriage return
  for (const char c : pipe.out) erwartet += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(pty.Lesen(), erwartet);
}

}  // namespace
}  // namespace marlox
