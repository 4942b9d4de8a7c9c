// The lookups behind the Redis step: groups in id's answer, rspamd's user in
// the account files, and the check at the socket.
#include "redis/redis.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "redis/intern.h"
#include "support/prozess.h"

namespace marlox::redis {
namespace {

namespace mt = marlox::testing;

// A name must match a whole word exactly, case included: "redis2", "Redis" and "xredis" are no
// hits. Separators go beyond ASCII blanks, for the no-break space (U+00A0) and the em space
// (U+2003) end a word too.
TEST(HatGruppe, MatchesWholeWordsOnly) {
  struct {
    const char* ausgabe;
    bool hat;
  } cases[] = {{"_rspamd redis\n", true},
               {"redis", true},
               {"a\tredis\u00a0b", true},
               {"a\u2003redis", true},
               {"redis2 www-data", false},
               {"Redis", false},
               {"", false},
               {"xredis redisx", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(HatGruppe(c.ausgabe, "redis"), c.hat) << c.ausgabe;
  }
}

// Only passwd and group point into the temporary directory; the other members of p_ keep the
// node's own paths, so tests on this fixture should stay with lookups that read these two files.
// t_ must be declared before p_, whose initialisers use it.
class KontenTest : public ::testing::Test {
 protected:
  mt::TempDir t_;
  const Pfade p_{.passwd = t_ / "passwd", .group = t_ / "group"};
};

// With both accounts present _rspamd is the answer. A missing final line feed and leading blanks
// are tolerated, while a commented line, a "+" entry, a line with too few fields, a longer name
// and upper case all yield the empty string.
TEST_F(KontenTest, RspamdUserFromThePasswdFile) {
  struct {
    const char* passwd;
    const char* benutzer;
  } cases[] = {
      {"root:x:0:0:root:/root:/bin/bash\n_rspamd:x:101:103::/var/lib/rspamd:/bin/false\n"
       "rspamd:x:102:104::/nonexistent:/usr/sbin/nologin\n",
       "_rspamd"},
      {"rspamd:x:102:104::/nonexistent:/usr/sbin/nologin", "rspamd"},
      {"  rspamd:x:102:104::/x:/bin/false\n", "rspamd"},
      {"# _rspamd:x:101:103::/x:/bin/false\n+_rspamd:x:101:103::/x:/bin/false\n"
       "_rspamd:x:101\nrspamd2:x:1:1::/:/bin/sh\nRSPAMD:x:1:1::/:/bin/sh\n",
       ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    mt::WriteFile(t_ / "passwd", c.passwd);
    EXPECT_EQ(detail::rspamdBenutzer(p_), c.benutzer) << c.passwd;
  }
  // A missing file reads like one without the user: the empty string, on which
  // rspamdInGruppePlanen plans nothing.
  std::filesystem::remove(t_ / "passwd");
  EXPECT_EQ(detail::rspamdBenutzer(p_), "");
}

TEST_F(KontenTest, GroupFromTheGroupFile) {
  // "redis:x:7" has three fields instead of four and does not count as the group, nor do the
  // longer name and the commented line.
  mt::WriteFile(t_ / "group", "root:x:0:\nredis2:x:5:\n#redis:x:6:\nredis:x:7\n");
  EXPECT_FALSE(detail::gruppeVorhanden(p_, "redis"));
  mt::WriteFile(t_ / "group", "root:x:0:\nredis:x:110:_rspamd\n");
  EXPECT_TRUE(detail::gruppeVorhanden(p_, "redis"));
  EXPECT_FALSE(detail::gruppeVorhanden(p_, ""));
}

/// Without redis-cli the socket counts when a Unix socket is there.
TEST(SocketTest, WithoutRedisCliAUnixSocketIsEnough) {
  mt::TempDir t;
  // PATH names a directory this test never creates, so redis-cli cannot be found and the check
  // falls back to the file type.
  const mt::ScopedPath path(t / "leer");
  Pfade p{.socket = t / "redis-server.sock"};

  EXPECT_FALSE(detail::standardSocketAntwortet(p));
  mt::WriteFile(p.socket, "");
  EXPECT_FALSE(detail::standardSocketAntwortet(p));
  // bind() refuses a name that already exists, so the plain file has to go first.
  std::filesystem::remove(p.socket);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less keeps one zero byte of the cleared sun_path behind the name as its terminator.
  ASSERT_LT(p.socket.size(), sizeof addr.sun_path);
  p.socket.copy(addr.sun_path, p.socket.size());
  // Bound but never listening: the fallback looks at what is there and does not connect.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(detail::standardSocketAntwortet(p));
  // A link to the socket counts as the socket.
  std::filesystem::create_symlink(p.socket, t / "link");
  p.socket = t / "link";
  EXPECT_TRUE(detail::standardSocketAntwortet(p));

  ::close(fd);
}

TEST(SocketTest, WaitAsksUntilPongOrDeadline) {
  using namespace std::chrono_literals;
  mt::TempDir t;
  const mt::ScopedPath path(t / "bin");
  // PONG from the third call on, with blanks around it.
  mt::WriteScript(t / "bin", "redis-cli",
                  "printf '%s\\n' \"$*\" >> '" + (t / "log") +
                      "'\n"
                      "n=0; [ -f '" +
                      (t / "n") + "' ] && read n < '" + (t / "n") +
                      "'\n"
                      "n=$((n + 1)); echo $n > '" +
                      (t / "n") +
                      "'\n"
                      "[ $n -ge 3 ] && { echo ' PONG '; exit 0; }\necho LOADING; exit 0\n");
  const Pfade p{.socket = t / "sock"};
  const auto warten = [&](std::chrono::nanoseconds frist) {
    plan::Plan plan;
    // The plan holds the socket check alone, so time and report below come from nothing else.
    plan.aktionen.push_back(detail::socketPruefung(p, frist));
    return plan::Ausfuehren(plan);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(warten(10s).error.ok());
  // Three questions have two pauses of 500 ms between them, so at least one second passes.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kSocketPause);
  const std::string ask = "-s " + (t / "sock") + " ping\n";
  EXPECT_EQ(mt::ReadFile(t / "log"), ask + ask + ask);

  // Never answering: with no time left it asks once, and its words stay
  // out of the report.
  mt::WriteScript(t / "bin", "redis-cli",
                  "printf x >> '" + (t / "count") + "'\necho 'Could not connect'; exit 1\n");
  const Report r = warten(0s);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(mt::ReadFile(t / "count"), "x");
}

}  // namespace
}  // namespace marlox::redis
