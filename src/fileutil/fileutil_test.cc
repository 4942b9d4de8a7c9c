#include "fileutil/fileutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fileutil/intern.h"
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
  // A path that would break a report line is named quoted.
  EXPECT_EQ(Dir::Open(t / "n\nix").error().message(),
            "open \"" + t.path() + "/n\\nix\": no such file or directory");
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
  // Gone already, removed meanwhile by another hand: removed all the same.
  EXPECT_TRUE(d->RemoveFile("fehlt").ok());
  EXPECT_TRUE(d->RemoveEmptyDir("fehlt").ok());
  EXPECT_TRUE(d->RemoveTree("fehlt").ok());
}

// A state directory can hold a tree of any depth. Its removal must need
// neither a descriptor nor a call frame per level: here it runs under
// systemd's default soft limit of 1024 open files, on a thread with a small
// stack, far below what the tree's 5000 levels would take of either.
TEST(FileutilTest, DeepTreesAreRemovedUnderTheDefaultDescriptorLimit) {
  constexpr int kTiefe = 5000;
  mt::TempDir t;
  mt::MakeDeepChain(t / "z/staging/alt", kTiefe);

  rlimit vorher{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &vorher), 0);
  rlimit lim = vorher;
  lim.rlim_cur = std::min<rlim_t>(vorher.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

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
  ::setrlimit(RLIMIT_NOFILE, &vorher);

  EXPECT_TRUE(entfernt.ok()) << entfernt.message();
  EXPECT_FALSE(vorhanden(t / "z/staging/alt"));
}

// The way back up goes by "..": a level moved out of the tree while the
// removal is below it leads elsewhere, and the removal stops there rather
// than go on with the moved level's neighbours in a directory not its own.
TEST(FileutilTest, RemovalStopsWhereALevelWasMovedOutOfTheTree) {
  mt::TempDir t;
  mt::WriteFile(t / "baum/a/b/c/d/datei", "x");
  mt::WriteFile(t / "baum/a/nachbar", "x");
  mt::WriteFile(t / "aussen/nachbar", "bleibt");
  mt::WriteFile(t / "aussen/b", "bleibt");
  Fd top(::open((t / "baum").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  const Status s = detail::removeContent(std::move(top), t / "baum", [&t](std::size_t tiefe) {
    // Inside c: a/b goes to another directory under a new name.
    if (tiefe == 3) {
      ASSERT_EQ(::rename((t / "baum/a/b").c_str(), (t / "aussen/weg").c_str()), 0);
    }
  });
  EXPECT_EQ(s.message(),
            "remove " + (t / "baum/a/b") + ": the directory was moved during the removal");
  EXPECT_EQ(mt::ReadFile(t / "aussen/nachbar"), "bleibt");
  EXPECT_EQ(mt::ReadFile(t / "aussen/b"), "bleibt");
  EXPECT_TRUE(vorhanden(t / "aussen/weg"));      // the moved level itself stays where it went
  EXPECT_FALSE(vorhanden(t / "aussen/weg/c"));   // what lay below it when it moved is gone
  EXPECT_TRUE(vorhanden(t / "baum/a/nachbar"));  // the rest of the tree stays
}

}  // namespace
}  // namespace marlox::fileutil
