/*
 * Runs Sperren on real files in temporary directories. One test takes, contests, frees and retakes
 * the lock; the other puts something other than a regular file at its path.
 */
#include "marloxctl/sperre.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/prozess.h"

namespace marlox::cli {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;

TEST(Sperren, HeldOnceRefusedWithTheHoldersIdThenFreeAgain) {
  mt::TempDir t;
  const std::string datei = t / "run/marlox/marloxctl.lock";
  {
    // Lives until this block ends: destroying it closes the descriptor and so frees the flock,
    // without which the third attempt would be refused.
    Sperrversuch erster = Sperren(datei);
    ASSERT_TRUE(erster.sperre) << erster.fehler.message();
    EXPECT_EQ(mt::ReadFile(datei), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(fs::status(datei).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Another open of the file is another lock, as another process's is.
    const Sperrversuch zweiter = Sperren(datei);
    EXPECT_FALSE(zweiter.sperre);
    EXPECT_TRUE(zweiter.fehler.ok()) << zweiter.fehler.message();
    EXPECT_EQ(zweiter.halter, ::getpid());
  }
  // A longer id of an earlier run leaves nothing behind the new one.
  mt::WriteFile(datei, "123456789012\n", 0600);
  const Sperrversuch dritter = Sperren(datei);
  EXPECT_TRUE(dritter.sperre);
  // With process id 4242, the write alone would leave "4242\n6789012\n"; cutting the file to 5
  // bytes gives the expected text.
  EXPECT_EQ(mt::ReadFile(datei), std::to_string(::getpid()) + "\n");
}

// Each case stops at a different point: open itself refuses the directory, O_NOFOLLOW refuses the
// link before its target is touched, and the FIFO opens without blocking but fails the S_ISREG
// check.
TEST(Sperren, WhatIsNoLockFileIsAnErrorAndStaysAsItWas) {
  struct Fall {
    const char* name;
    void (*machen)(const std::string& datei);
    std::string fehler;  // %s: the lock file
  } faelle[] = {
      {"directory", [](const std::string& d) { fs::create_directories(d); },
       "open %s: is a directory"},
      {"FIFO", [](const std::string& d) { ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0); },
       "%s ist keine reguläre Datei"},
      {"link", [](const std::string& d) { fs::create_symlink("/etc/passwd", d); },
       "open %s: too many levels of symbolic links"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    mt::TempDir t;
    const std::string datei = t / "marloxctl.lock";
    f.machen(datei);
    const Sperrversuch v = Sperren(datei);
    EXPECT_FALSE(v.sperre);
    std::string fehler = f.fehler;
    fehler.replace(fehler.find("%s"), 2, datei);
    EXPECT_EQ(v.fehler.message(), fehler);
    // symlink_status looks at the entry itself, so the link case passes only if the link is still
    // there, whatever its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(datei)));
  }
}

}  // namespace
}  // namespace marlox::cli
