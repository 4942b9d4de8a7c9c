// The shipped binary starts without the PostgreSQL client and cryptographic
// libraries and loads them when a control-plane command needs them; without
// a library the command fails with a message instead of the program failing
// to start.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include "support/prozess.h"

namespace marlox {
namespace {

TEST(Nachladen, TheBinaryLinksNeitherLibrary) {
  testing::RunSpec aufruf;
  aufruf.argv = {"readelf", "-d", MARLOX_BIN};
  const auto r = testing::RunProcess(aufruf);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos);
  EXPECT_EQ(r.out.find("libpq"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("libcrypto"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("libssl"), std::string::npos) << r.out;
}

/// The path under which `soname` is loaded.
std::string libraryPath(const char* soname) {
  void* h = dlopen(soname, RTLD_NOW);
  if (h == nullptr) return "";
  link_map* map = nullptr;
  if (dlinfo(h, RTLD_DI_LINKMAP, &map) != 0) return "";
  return map->l_name;
}

TEST(Nachladen, MissingClientLibraryIsAConnectionFailure) {
  if (!testing::MountNamespacesAvailable()) GTEST_SKIP() << testing::MountNamespaceReason();
  const std::string path = libraryPath("libpq.so.5");
  ASSERT_FALSE(path.empty());
  const auto r = testing::RunMarloxctlWithBinds(
      {{"/dev/null", path}}, {"status"},
      {{"MARLOX_DB_URL", "postgresql://127.0.0.1:1/marlox"}, {"MARLOX_DB_PASSWORD", "geheim"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Datenbankzugriff nicht möglich: libpq.so.5 ließ sich nicht laden: ", 0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find("geheim"), std::string::npos);
}

TEST(Nachladen, MissingCryptoLibraryEndsTheCommandWithAMessage) {
  if (!testing::MountNamespacesAvailable()) GTEST_SKIP() << testing::MountNamespaceReason();
  const std::string path = libraryPath("libcrypto.so.3");
  ASSERT_FALSE(path.empty());
  // The client library needs it too, so the command ends at its connection.
  const auto r = testing::RunMarloxctlWithBinds({{"/dev/null", path}},
                                                {"auth", "emergency-token", "--user", "anna"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ließ sich nicht laden: " + path), std::string::npos) << r.err;

  // The node commands do not need it at all.
  const auto v = testing::RunMarloxctlWithBinds({{"/dev/null", path}}, {"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "marloxctl " MARLOX_VERSION "\n");
}

}  // namespace
}  // namespace marlox
