#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace marlox {
namespace {

bool offen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesOnceAndHandsOverOnMove) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(offen(raw));
  }
  EXPECT_FALSE(offen(raw));  // closed by the last owner alone

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Fd d(raw);
  EXPECT_EQ(d.release(), raw);
  EXPECT_FALSE(d.valid());
  EXPECT_EQ(d.Close(), 0);  // nothing held
  EXPECT_TRUE(offen(raw));
  Fd e(raw);
  EXPECT_EQ(e.Close(), 0);
  EXPECT_FALSE(offen(raw));
  EXPECT_FALSE(Fd(-1).valid());
}

TEST(Fd, CloseAndWriteAllReportTheSystemsError) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  EXPECT_EQ(WriteAll(raw, "x"), EBADF);  // open for reading only
  EXPECT_EQ(WriteAll(raw, ""), 0);       // nothing to write: no call at all
  ASSERT_EQ(::close(raw), 0);
  Fd schon_zu(raw);  // a descriptor someone else closed behind the owner's back
  EXPECT_EQ(schon_zu.Close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(schon_zu.valid());
}

}  // namespace
}  // namespace marlox
