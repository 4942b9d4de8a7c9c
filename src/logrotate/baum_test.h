// Test support of the cleanup's tests: files, links and directories below a
// root, their ages counted back from one moment, and the question whether
// an entry is there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "support/prozess.h"

namespace marlox::logrotate {

inline constexpr std::int64_t kTag = 86400;

/// A tree of test entries. Relative paths are taken below `wurzel`; with an
/// empty root, paths are taken as they are given.
/// The fixed "now" of the tests that hand the cleanup a clock.
inline constexpr std::int64_t kJetzt = 1'800'000'000;

class Baum {
 public:
  explicit Baum(std::string wurzel = "", std::time_t jetzt = std::time(nullptr))
      : wurzel_(std::move(wurzel)), jetzt_(jetzt) {}

  std::string Pfad(const std::string& rel) const {
    return wurzel_.empty() ? rel : wurzel_ + "/" + rel;
  }
  /// A file `alter` seconds old, its directories made as needed.
  void Datei(const std::string& rel, const std::string& inhalt, std::int64_t alter) const {
    marlox::testing::WriteFile(Pfad(rel), inhalt);
    Alt(rel, alter);
  }
  /// Makes an entry (a link itself, not what it points to) `alter` seconds old.
  void Alt(const std::string& rel, std::int64_t alter) const {
    const timespec ts[2] = {{jetzt_ - alter, 0}, {jetzt_ - alter, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Pfad(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  /// A symbolic link at `rel` to `ziel`, taken as it is written.
  void Link(const std::string& ziel, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(Pfad(rel)).parent_path());
    ASSERT_EQ(::symlink(ziel.c_str(), Pfad(rel).c_str()), 0) << rel;
  }
  void Verzeichnis(const std::string& rel) const { std::filesystem::create_directories(Pfad(rel)); }
  /// True when an entry (a link as a link) is at `rel`.
  bool Da(const std::string& rel) const {
    struct stat st;
    return ::lstat(Pfad(rel).c_str(), &st) == 0;
  }

 private:
  std::string wurzel_;
  std::time_t jetzt_;
};

/// Everything of an entry that a removal, rename, truncation, creation or
/// any other write would change (not the access time, which reading moves).
struct Stand {
  unsigned mode;
  ino_t ino;
  nlink_t nlink;
  off_t size;
  std::int64_t mtime_ns, ctime_ns;
  std::string inhalt;  ///< a file's content or a link's target

  bool operator==(const Stand&) const = default;
};

inline std::int64_t ns(const timespec& t) {
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

/// The tree below `wurzel`, by path relative to it (the root itself as ".").
inline std::map<std::string, Stand> Aufnahme(const std::string& wurzel) {
  std::map<std::string, Stand> baum;
  const auto nimm = [&](const std::filesystem::path& pfad) {
    struct stat st;
    EXPECT_EQ(::lstat(pfad.c_str(), &st), 0) << pfad;
    Stand s{st.st_mode, st.st_ino, st.st_nlink, st.st_size, ns(st.st_mtim), ns(st.st_ctim), ""};
    if (S_ISREG(st.st_mode)) s.inhalt = marlox::testing::ReadFile(pfad);
    if (S_ISLNK(st.st_mode)) s.inhalt = std::filesystem::read_symlink(pfad);
    baum[pfad.lexically_relative(wurzel).string()] = s;
  };
  nimm(wurzel);
  for (const auto& e : std::filesystem::recursive_directory_iterator(wurzel)) nimm(e.path());
  return baum;
}

/// `text` with every `alt` replaced by `neu`.
inline std::string Ersetzt(std::string text, const std::string& alt, const std::string& neu) {
  for (std::size_t i = 0; (i = text.find(alt, i)) != std::string::npos; i += neu.size()) {
    text.replace(i, alt.size(), neu);
  }
  return text;
}

/// The domain log root of a node below `b` ("logs"), with every kind of
/// candidate the orphan step tells apart, and what links point to ("aussen").
/// Listed in the retention file: logs/1/bekannt and logs/2/mitslash.
inline void VerwaisterBaum(const Baum& b) {
  b.Datei("logs/1/alt/access.log", std::string(10, 'x'), 40 * kTag);
  b.Datei("logs/1/alt/access.log.1", std::string(20, 'x'), 35 * kTag);
  b.Datei("logs/1/alt/error.log.2.gz", std::string(30, 'x'), 30 * kTag + 1);
  b.Datei("logs/1/frisch/access.log", "x", 29 * kTag);
  b.Verzeichnis("logs/1/leer");
  b.Datei("logs/1/readme/README", "x", 99 * kTag);
  b.Datei("logs/1/readme/access.log", "x", 99 * kTag);
  b.Datei("logs/1/gz/access.log.gz.1", "x", 99 * kTag);
  b.Verzeichnis("logs/1/unter/a");
  b.Datei("logs/1/unter/zz", "x", 99 * kTag);
  b.Verzeichnis("logs/1/unter2/x");
  b.Datei("logs/1/unter2/README", "x", 99 * kTag);
  b.Datei("logs/1/komisch/acc\"ess\n", "x", 99 * kTag);
  b.Datei("logs/1/bekannt/access.log", "x", 99 * kTag);
  b.Datei("logs/2/mitslash/error.log", "1234", 99 * kTag);
  b.Datei("logs/2/datei.txt", "x", 99 * kTag);
  // A link as a candidate: judged by its target, only the link goes.
  b.Datei("aussen/logs/access.log", "12345", 99 * kTag);
  b.Link("../../aussen/logs", "logs/2/link");
  // A link inside a candidate (22 bytes): the link goes, its target stays.
  b.Datei("aussen/geheim", "geheim", 99 * kTag);
  b.Link("../../../aussen/geheim", "logs/2/innen/access.log");
  b.Alt("logs/2/innen/access.log", 99 * kTag);
  b.Datei("logs/2/innen/error.log", "123", 99 * kTag);
  b.Datei("logs/3", "eine Datei auf der ersten Ebene", 99 * kTag);
  b.Verzeichnis("logs/1-a/x");
  b.Datei("logs/.versteckt/alt2/php-slow.log", "12", 99 * kTag);
}

}  // namespace marlox::logrotate
