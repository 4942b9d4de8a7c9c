#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/prozess.h"

namespace marlox::files {
namespace {

using marlox::testing::TempDir;

mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Files, ReadAndWriteWithSystemErrorTexts) {
  TempDir t;
  const auto missing = ReadFile(t / "nix");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (t / "nix") + ": no such file or directory");
  EXPECT_EQ(missing.error().SysErrno(), ENOENT);

  ASSERT_FALSE(WriteFile(t / "f", "eins", 0600));
  EXPECT_EQ(*ReadFile(t / "f"), "eins");
  EXPECT_EQ(modeOf(t / "f"), 0600u);
  chmod((t / "f").c_str(), 0640);
  ASSERT_FALSE(WriteFile(t / "f", "zwei", 0600));  // truncated, keeps its mode
  EXPECT_EQ(*ReadFile(t / "f"), "zwei");
  EXPECT_EQ(modeOf(t / "f"), 0640u);
}

TEST(Files, ReplaceGoesThroughATemporaryFile) {
  TempDir t;
  marlox::testing::WriteFile(t / "fstab", "alt\n");
  ASSERT_FALSE(ReplaceFile(t / "fstab", "neu\n", 0644));
  EXPECT_EQ(*ReadFile(t / "fstab"), "neu\n");
  EXPECT_FALSE(ReadFile(t / "fstab.marlox-neu"));

  // A target that cannot be renamed over (a non-empty directory) leaves no temporary file.
  marlox::testing::WriteFile(t / "dir/inhalt", "x");
  const auto e = ReplaceFile(t / "dir", "neu\n", 0644);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->at_rename);
  EXPECT_EQ(
      e->error.message().rfind("rename " + (t / "dir.marlox-neu") + " " + (t / "dir") + ": ", 0),
      0u)
      << e->error.message();
  EXPECT_EQ(e->Explained(t / "dir").message(),
            (t / "dir") + " ließ sich nicht ersetzen: " + e->error.message());
  EXPECT_FALSE(ReadFile(t / "dir.marlox-neu"));
}

TEST(Files, ReplacementHasExactlyTheGivenMode) {
  // Neither a restrictive umask nor a leftover temporary file with other bits
  // may change what the replaced system file allows.
  TempDir t;
  marlox::testing::WriteFile(t / "fstab", "alt\n", 0644);
  marlox::testing::WriteFile(t / "fstab.marlox-neu", "rest", 0600);
  const mode_t alt = ::umask(077);
  const auto e = ReplaceFile(t / "fstab", "neu\n", 0644);
  ::umask(alt);
  ASSERT_FALSE(e) << e->error.message();
  EXPECT_EQ(*ReadFile(t / "fstab"), "neu\n");
  EXPECT_EQ(modeOf(t / "fstab"), 0644u);
}

TEST(Files, MkdirAllCreatesParentsAndRefusesFiles) {
  TempDir t;
  ASSERT_FALSE(MkdirAll(t / "a/b/c", 0750));
  EXPECT_EQ(modeOf(t / "a/b"), 0750u & ~0u);
  ASSERT_FALSE(MkdirAll(t / "a/b/c/", 0750));
  marlox::testing::WriteFile(t / "datei", "x");
  const Err e = MkdirAll(t / "datei/sub", 0750);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "mkdir " + (t / "datei") + ": not a directory");
}

}  // namespace
}  // namespace marlox::files
