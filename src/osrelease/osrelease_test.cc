/*
 * Checks the parser's handling of quotes, spaces and repeated keys, and that a missing file yields
 * empty values.
 */
#include "osrelease/osrelease.h"

#include <gtest/gtest.h>

#include "support/prozess.h"

namespace marlox::osrelease {
namespace {

TEST(Zerlegen, QuotesEqualsAndOrder) {
  const auto v = Zerlegen(
      "  ID=debian  \n"
      "VERSION_CODENAME=\"\"bookworm\"\"\n"
      "NAME='Debian'\n"
      "URL=\"https://x/?a=b\"\n"
      "kein gleich\n"
      "\n"
      " KEY =wert\n"
      "ID=ubuntu\n");
  EXPECT_EQ(v.at("ID"), "ubuntu");  // a later line wins
  // All double quotes at both ends go, not just one pair.
  EXPECT_EQ(v.at("VERSION_CODENAME"), "bookworm");
  EXPECT_EQ(v.at("NAME"), "'Debian'");
  EXPECT_EQ(v.at("URL"), "https://x/?a=b");
  EXPECT_EQ(v.at("KEY "), "wert");  // the key is not trimmed further
  // Eight lines leave five keys: the second ID replaces the first, and the two lines without "="
  // add nothing.
  EXPECT_EQ(v.size(), 5u);
}

TEST(Werte, MissingFileGivesEmptyValues) {
  marlox::testing::TempDir t;
  const Pfade p{.os_release = t / "os-release"};
  // The file does not exist until the write below.
  EXPECT_TRUE(Werte(p).empty());
  EXPECT_EQ(IDUndCodename(p), (std::pair<std::string, std::string>{"", ""}));
  marlox::testing::WriteFile(t / "os-release", "ID=debian\nVERSION_CODENAME=bookworm\n");
  EXPECT_EQ(IDUndCodename(p), (std::pair<std::string, std::string>{"debian", "bookworm"}));
}

}  // namespace
}  // namespace marlox::osrelease
