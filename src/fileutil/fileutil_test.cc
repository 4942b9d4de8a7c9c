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
  EXPECT_EQ(d->RemoveTree(std::string("_sub\0", 5)).error().SysErrno(), EINVAL);
  EXPECT_TRUE(vorhanden(t / "d/b"));
  EXPECT_TRUE(vorhanden(t / "d/_sub"));
  // A link is not opened as a directory where links are not followed.
  EXPECT_FALSE(d->OpenNoFollow("a-link").has_value());
  EXPECT_TRUE(d->OpenFollow("a-link").has_value());
}

TEST(FileutilTest, RemoveTreeTakesTheTreeButNothingLinksPointTo) {
  mt::TempDir t;
  mt::WriteFile(t / "aussen/wichtig", "bleibt");
  mt::WriteFile(t / "aussen/sub/auch", "bleibt");
  mt::WriteFile(t / "baum/a/b/c/datei", "x");
  mt::WriteFile(t / "baum/.versteckt", "x");
  mkdir(t / "baum/leer");
  ASSERT_EQ(::symlink((t / "aussen").c_str(), (t / "baum/a/zum-verzeichnis").c_str()), 0);
  ASSERT_EQ(::symlink((t / "aussen/wichtig").c_str(), (t / "baum/a/b/zur-datei").c_str()), 0);
  ASSERT_EQ(::symlink("nirgends", (t / "baum/kaputt").c_str()), 0);

  auto d = Dir::Open(t.path());
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->RemoveTree("baum").ok());
  EXPECT_FALSE(vorhanden(t / "baum"));
  EXPECT_EQ(mt::ReadFile(t / "aussen/wichtig"), "bleibt");
  EXPECT_EQ(mt::ReadFile(t / "aussen/sub/auch"), "bleibt");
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
  auto staging = Dir::Open(t / "z/staging");
  ASSERT_TRUE(staging.has_value());
  Status entfernt;
  struct Auftrag {
    const Dir& d;
    Status& entfernt;
  } auftrag{*staging, entfernt};
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* a) -> void* {
                  auto& auftrag = *static_cast<Auftrag*>(a);
                  auftrag.entfernt = auftrag.d.RemoveTree("alt");
                  return nullptr;
                },
                &auftrag),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  if (lim.rlim_cur > vorher.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &vorher);

  EXPECT_TRUE(entfernt.ok()) << entfernt.message();
  EXPECT_FALSE(vorhanden(t / "z/staging/alt"));
}

}  // namespace
}  // namespace marlox::fileutil
