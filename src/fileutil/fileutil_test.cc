#include "fileutil/fileutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/prozess.h"

namespace marlox::fileutil {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;

bool vorhanden(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void mkdir(const std::string& p) { fs::create_directories(p); }

TEST(FileutilTest, ListsSortedByBytesWithEachEntrysOwnType) {
  mt::TempDir t;
  mt::WriteFile(t / "d/b", "");
  mt::WriteFile(t / "d/B", "");
  mt::WriteFile(t / "d/\xc3\xa4", "");
  mkdir(t / "d/_sub");
  ASSERT_EQ(::symlink((t / "d/_sub").c_str(), (t / "d/a-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "d/fifo").c_str(), 0600), 0);

  auto d = Dir::Open(t / "d");
  ASSERT_TRUE(d.has_value());
  auto list = d->List();
  ASSERT_TRUE(list.has_value());
  std::vector<std::pair<std::string, Type>> got;
  for (const Entry& e : *list) got.emplace_back(e.name, e.type);
  const std::vector<std::pair<std::string, Type>> want = {
      {"B", Type::kFile}, {"_sub", Type::kDir},   {"a-link", Type::kLink},
      {"b", Type::kFile}, {"fifo", Type::kOther}, {"\xc3\xa4", Type::kFile}};
  EXPECT_EQ(got, want);

  EXPECT_EQ(Dir::Open(t / "d/b").error().message(), "open " + (t / "d/b") + ": not a directory");
  EXPECT_EQ(Dir::Open(t / "nix").error().message(),
            "open " + (t / "nix") + ": no such file or directory");
  // A name with a NUL byte names nothing, not the file before the NUL.
  EXPECT_EQ(Dir::Open(t / std::string("d\0/x", 4)).error().SysErrno(), EINVAL);
  EXPECT_EQ(d->OpenFollow(std::string("_sub\0", 5)).error().SysErrno(), EINVAL);
  EXPECT_EQ(d->RemoveFile(std::string("b\0", 2)).error().SysErrno(), EINVAL);
  EXPECT_EQ(d->RemoveAll(std::string("_sub\0", 5)).error().SysErrno(), EINVAL);
  EXPECT_TRUE(vorhanden(t / "d/b"));
  EXPECT_TRUE(vorhanden(t / "d/_sub"));
  // A link is not opened as a directory where links are not followed.
  EXPECT_FALSE(d->OpenNoFollow("a-link").has_value());
  EXPECT_TRUE(d->OpenFollow("a-link").has_value());
}

TEST(FileutilTest, RemoveAllTakesTheTreeButNothingLinksPointTo) {
  mt::TempDir t;
  mt::WriteFile(t / "aussen/wichtig", "bleibt");
  mt::WriteFile(t / "aussen/sub/auch", "bleibt");
  mt::WriteFile(t / "baum/a/b/c/datei", "x");
  mt::WriteFile(t / "baum/.versteckt", "x");
  mkdir(t / "baum/leer");
  ASSERT_EQ(::symlink((t / "aussen").c_str(), (t / "baum/a/zum-verzeichnis").c_str()), 0);
  ASSERT_EQ(::symlink((t / "aussen/wichtig").c_str(), (t / "baum/a/b/zur-datei").c_str()), 0);
  ASSERT_EQ(::symlink("nirgends", (t / "baum/kaputt").c_str()), 0);

  EXPECT_TRUE(RemoveAll(t / "baum").ok());
  EXPECT_FALSE(vorhanden(t / "baum"));
  EXPECT_EQ(mt::ReadFile(t / "aussen/wichtig"), "bleibt");
  EXPECT_EQ(mt::ReadFile(t / "aussen/sub/auch"), "bleibt");

  // A link as the path itself goes as a link.
  ASSERT_EQ(::symlink((t / "aussen").c_str(), (t / "link").c_str()), 0);
  EXPECT_TRUE(RemoveAll(t / "link").ok());
  EXPECT_FALSE(vorhanden(t / "link"));
  EXPECT_EQ(mt::ReadFile(t / "aussen/sub/auch"), "bleibt");

  // Missing paths, also below a missing parent, are not an error.
  EXPECT_TRUE(RemoveAll(t / "nix").ok());
  EXPECT_TRUE(RemoveAll(t / "nix/auch-nicht").ok());
  // A plain file goes.
  EXPECT_TRUE(RemoveAll(t / "aussen/wichtig").ok());
  EXPECT_FALSE(vorhanden(t / "aussen/wichtig"));

  for (const std::string& p : std::vector<std::string>{"/", "/.", t / "aussen/..", t / "."}) {
    EXPECT_FALSE(RemoveAll(p).ok()) << p;
  }
  EXPECT_TRUE(vorhanden(t / "aussen/sub/auch"));
}

TEST(FileutilTest, RemoveFileAndEmptyDirRemoveOnlyWhatTheySay) {
  mt::TempDir t;
  mt::WriteFile(t / "d/voll/f", "");
  mkdir(t / "d/leer");
  auto d = Dir::Open(t / "d");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->RemoveFile("leer").message(), "remove " + (t / "d/leer") + ": is a directory");
  EXPECT_EQ(d->RemoveEmptyDir("voll").message(),
            "remove " + (t / "d/voll") + ": directory not empty");
  EXPECT_TRUE(d->RemoveEmptyDir("leer").ok());
  EXPECT_FALSE(vorhanden(t / "d/leer"));
  EXPECT_TRUE(vorhanden(t / "d/voll/f"));

  // A tree goes only where a directory is; a link or file there stays.
  ASSERT_EQ(::symlink((t / "d/voll").c_str(), (t / "d/link").c_str()), 0);
  EXPECT_EQ(d->RemoveTree("link").message(), "open " + (t / "d/link") + ": not a directory");
  EXPECT_EQ(d->RemoveTree("voll/f").message(), "open " + (t / "d/voll/f") + ": not a directory");
  EXPECT_TRUE(vorhanden(t / "d/link"));
  EXPECT_TRUE(vorhanden(t / "d/voll/f"));
  EXPECT_TRUE(d->RemoveTree("voll").ok());
  EXPECT_FALSE(vorhanden(t / "d/voll"));
}

// A state directory can hold a tree of any depth. Its removal must not need
// a call frame per level: here it runs on a thread with a small stack, which
// a removal that recurses per level overflows long before the tree's end.
TEST(FileutilTest, DeepTreesAreRemovedWithoutRunningOutOfStack) {
  constexpr int kTiefe = 1500;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kTiefe + 100) {
    GTEST_SKIP() << "fewer descriptors allowed than the tree has levels";
  }
  const rlimit vorher = lim;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kTiefe + 100 : lim.rlim_max;
  if (lim.rlim_cur > vorher.rlim_cur) {
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }

  mt::TempDir t;
  mkdir(t / "z/staging/alt");
  mkdir(t / "z/staging/neu");
  int fd = ::open((t / "z/staging/alt").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kTiefe && fd >= 0; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    if (i % 100 == 0) {
      ASSERT_EQ(::close(::openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
    }
    const int unten = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = unten;
  }
  ASSERT_GE(fd, 0);
  ::close(fd);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  std::string dir = t / "z";
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* d) -> void* {
                  PruneOld(*static_cast<std::string*>(d), 1);
                  return nullptr;
                },
                &dir),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  if (lim.rlim_cur > vorher.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &vorher);

  EXPECT_FALSE(vorhanden(t / "z/staging/alt"));
  EXPECT_TRUE(vorhanden(t / "z/staging/neu"));
}

TEST(FileutilTest, PruneOldKeepsTheLastStatesAndEveryFileAndLink) {
  mt::TempDir t;
  mt::WriteFile(t / "aussen/ziel", "bleibt");
  for (int i = 0; i < 25; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "2026-12-%02d", i + 1);
    mt::WriteFile(t / ("z/staging/" + std::string(name) + "/inhalt/datei"), "x");
  }
  mt::WriteFile(t / "z/staging/0-datei", "bleibt");
  ASSERT_EQ(::symlink((t / "aussen").c_str(), (t / "z/staging/0-link").c_str()), 0);
  // An old state holding a link out: the link goes, its target stays.
  ASSERT_EQ(::symlink((t / "aussen/ziel").c_str(), (t / "z/staging/2026-12-01/raus").c_str()), 0);
  for (const char* name : {"a", "b", "c"}) mkdir(t / ("z/rollback/" + std::string(name)));

  PruneOld(t / "z", 20);

  std::vector<std::string> staging;
  for (const auto& e : fs::directory_iterator(t / "z/staging")) {
    staging.push_back(e.path().filename());
  }
  std::sort(staging.begin(), staging.end());
  ASSERT_EQ(staging.size(), 22u);
  EXPECT_EQ(staging[0], "0-datei");
  EXPECT_EQ(staging[1], "0-link");
  EXPECT_EQ(staging[2], "2026-12-06");
  EXPECT_EQ(staging[21], "2026-12-25");
  EXPECT_EQ(mt::ReadFile(t / "aussen/ziel"), "bleibt");
  for (const char* name : {"a", "b", "c"})
    EXPECT_TRUE(vorhanden(t / ("z/rollback/" + std::string(name))));

  // Only the rollback directory present, and a keep of 1 there.
  fs::remove_all(t / "z/staging");
  PruneOld(t / "z", 1);
  EXPECT_FALSE(vorhanden(t / "z/rollback/a"));
  EXPECT_FALSE(vorhanden(t / "z/rollback/b"));
  EXPECT_TRUE(vorhanden(t / "z/rollback/c"));
  PruneOld(t / "nix", 0);
}

}  // namespace
}  // namespace marlox::fileutil
