// rspamd's Redis settings replaced on a read-only or full file system (a
// small tmpfs in a private mount namespace; root only). The settings file
// must come out of every failure either as it was or complete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/files.h"
#include "mail/mail.h"
#include "redis/redis.h"
#include "support/prozess.h"
#include "tmpfs.h"
#include "umgebung.h"

namespace marlox::mail {
namespace {

namespace fs = std::filesystem;
namespace mt = marlox::testing;

class RspamdAufTmpfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mt::EigenerMountNamensraum()) GTEST_SKIP() << mt::MountNamespaceReason();
    lokal_ = std::make_unique<mt::Tmpfs>(t_ / "local.d", "64k");
    p_.rspamd_lokal = lokal_->path();
    mt::WriteLoggingScript(t_ / "bin", "rspamadm", t_ / "log", "exit 0");
    mt::WriteLoggingScript(t_ / "bin", "systemctl", t_ / "log", "exit 0");
    pfad_ = std::make_unique<mt::ScopedPath>(mt::PathWith(t_ / "bin"));
  }
  void TearDown() override {
    pfad_.reset();
    lokal_.reset();
  }
  std::string Datei() const { return *lokal_ / "redis.conf"; }
  std::string Log() const { return mt::ReadFileIfAny(t_ / "log"); }

  /// A managed settings file as an operator extended it: longer than a page.
  static std::string Frueher() {
    std::string s = std::string(files::kVerwaltet) + "\nservers = \"10.0.0.5:6379\";\n";
    while (s.size() < 10000) s += "# Notiz des Betriebs, von Hand ergänzt.\n";
    return s;
  }

  mt::TempDir t_;
  Pfade p_;  ///< rspamd's settings directory on the tmpfs
  const redis::Pfade redis_{.dropin_verzeichnis = t_ / "keine-dropins"};  // Redis still on TCP
  std::unique_ptr<mt::Tmpfs> lokal_;
  std::unique_ptr<mt::ScopedPath> pfad_;
};

TEST_F(RspamdAufTmpfs, TemporaryFileCannotBeWritten) {
  struct Fall {
    const char* name;
    void (mt::Tmpfs::*fehler)();
    const char* grund;
  } faelle[] = {
      {"read-only", &mt::Tmpfs::NurLesen, "open %s: read-only file system"},
      {"full", &mt::Tmpfs::Fuellen, "write %s: no space left on device"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    lokal_ = std::make_unique<mt::Tmpfs>(t_ / (std::string("local-") + f.name), "64k");
    p_.rspamd_lokal = lokal_->path();
    mt::WriteFile(Datei(), Frueher());
    ((*lokal_).*f.fehler)();
    const Report r = RspamdRedisNachziehen(p_, redis_);
    const std::string tmp = files::TempName(Datei());
    std::string grund = f.grund;
    grund.replace(grund.find("%s"), 2, tmp);
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.message(), tmp + " ließ sich nicht schreiben: " + grund);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(mt::ReadFile(Datei()), Frueher());
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(Log(), "");
  }
}

// configtest rejects the new file while something else has filled the disk,
// and the earlier file is larger than the new one: it cannot be put back. The
// settings file must not be left cut off part-way, and the message must not
// claim the earlier file is in force.
TEST_F(RspamdAufTmpfs, RejectedFileOnAFullDiskIsNotCutOff) {
  mt::WriteFile(Datei(), Frueher());
  mt::WriteScript(t_ / "bin", "rspamadm",
                  "cat /dev/zero > '" + (*lokal_ / "fueller") +
                      "' 2>/dev/null\n"
                      "echo 'config error' >&2; exit 1\n");
  const Report r = RspamdRedisNachziehen(p_, redis_);
  ASSERT_FALSE(r.error.ok());
  const std::string tmp = files::TempName(Datei());
  EXPECT_EQ(r.error.message(),
            "rspamadm configtest lehnt die neue redis.conf ab; die vorherige ließ sich nicht "
            "zurückschreiben: write " +
                tmp + ": no space left on device");
  EXPECT_EQ(r.text, Datei() + " zeigt jetzt auf 127.0.0.1:6379.\nconfig error");
  EXPECT_EQ(mt::ReadFile(Datei()), redisConf(false));
  EXPECT_FALSE(fs::exists(tmp));

  // With room again, the earlier file comes back whole.
  fs::remove(*lokal_ / "fueller");
  mt::WriteFile(Datei(), Frueher());
  mt::WriteScript(t_ / "bin", "rspamadm", "exit 1\n");
  const Report wieder = RspamdRedisNachziehen(p_, redis_);
  ASSERT_FALSE(wieder.error.ok());
  EXPECT_EQ(wieder.error.message(),
            "rspamadm configtest lehnt die neue redis.conf ab; die vorherige gilt weiter");
  EXPECT_EQ(mt::ReadFile(Datei()), Frueher());
}

}  // namespace
}  // namespace marlox::mail
