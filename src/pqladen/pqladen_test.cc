// The shipped binary starts without the PostgreSQL client library and loads
// it when a control-plane command connects; without the library the command
// fails with a message instead of the program failing to start.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include "support/prozess.h"

namespace marlox {
namespace {

TEST(PqLaden, TheBinaryDoesNotLinkTheClientLibrary) {
  testing::RunSpec spec;
  spec.argv = {"readelf", "-d", MARLOX_BIN};
  const auto r = testing::RunProcess(spec);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos);
  EXPECT_EQ(r.out.find("libpq"), std::string::npos) << r.out;
}

TEST(PqLaden, MissingLibraryIsAConnectionFailure) {
  if (!testing::MountNamespacesAvailable()) GTEST_SKIP() << "no private mount namespaces here";
  void* h = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) h = dlopen("libpq.so.5", RTLD_NOW);
  ASSERT_NE(h, nullptr);
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(h, RTLD_DI_LINKMAP, &map), 0);
  const std::string path = map->l_name;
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

}  // namespace
}  // namespace marlox
