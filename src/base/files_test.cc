/*
 * Runs the file operations on real files in a temporary directory and checks contents, permission
 * bits and exact error texts. The first replacement test also looks for the temporary file beside
 * its target, which must be gone after a success and absent after a refusal.
 */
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

  ASSERT_TRUE(WriteFile(t / "f", "eins", 0600).ok());
  EXPECT_EQ(*ReadFile(t / "f"), "eins");
  EXPECT_EQ(modeOf(t / "f"), 0600u);
  // 0640 differs from the 0600 passed next, so the check can tell a kept mode from a newly applied
  // one.
  chmod((t / "f").c_str(), 0640);
  ASSERT_TRUE(WriteFile(t / "f", "zwei", 0600).ok());  // truncated, keeps its mode
  EXPECT_EQ(*ReadFile(t / "f"), "zwei");
  EXPECT_EQ(modeOf(t / "f"), 0640u);
}

TEST(Files, ReplaceGoesThroughATemporaryFile) {
  TempDir t;
  marlox::testing::WriteFile(t / "fstab", "alt\n");
  ASSERT_TRUE(ReplaceFile(t / "fstab", "neu\n", 0644).ok());
  EXPECT_EQ(*ReadFile(t / "fstab"), "neu\n");
  EXPECT_FALSE(ReadFile(TempName(t / "fstab")));

  // A target that cannot be replaced (a directory) is refused before a
  // temporary file is written.
  marlox::testing::WriteFile(t / "dir/inhalt", "x");
  const Status e = ReplaceFile(t / "dir", "neu\n", 0644);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), (t / "dir") + " ließ sich nicht ersetzen: " + (t / "dir") +
                             " ist keine reguläre Datei");
  EXPECT_FALSE(ReadFile(TempName(t / "dir")));
}

TEST(Files, ReplacementHasExactlyTheGivenMode) {
  // Neither a restrictive umask nor a leftover temporary file with other bits
  // may change what the replaced system file allows.
  TempDir t;
  marlox::testing::WriteFile(t / "fstab", "alt\n", 0644);
  marlox::testing::WriteFile(t / "fstab.marlox-neu", "rest", 0600);
  // Under 077 a plain creation with 0644 would give 0600. The old mask is restored before the
  // first assertion, since a failing ASSERT leaves the test at once and the umask belongs to the
  // whole process.
  const mode_t alt = ::umask(077);
  const Status e = ReplaceFile(t / "fstab", "neu\n", 0644);
  ::umask(alt);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(*ReadFile(t / "fstab"), "neu\n");
  EXPECT_EQ(modeOf(t / "fstab"), 0644u);
}

TEST(Files, MkdirAllCreatesParentsAndRefusesFiles) {
  TempDir t;
  ASSERT_TRUE(MkdirAll(t / "a/b/c", 0750).ok());
  // ~0u clears no bit, so 0750 itself is expected; a umask such as 022 takes none of its bits.
  EXPECT_EQ(modeOf(t / "a/b"), 0750u & ~0u);
  ASSERT_TRUE(MkdirAll(t / "a/b/c/", 0750).ok());
  marlox::testing::WriteFile(t / "datei", "x");
  // The parent is handled first and is a regular file, so the error names datei and not datei/sub.
  const Status e = MkdirAll(t / "datei/sub", 0750);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "mkdir " + (t / "datei") + ": not a directory");
}

}  // namespace
}  // namespace marlox::files
