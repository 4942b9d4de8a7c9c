/*
 * Checks the path functions against fixed inputs and results without touching the file system; the
 * Join test covers Base and Dir as well.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace marlox::paths {
namespace {

TEST(Clean, FollowsTheLexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {"/", "/"},      {"//a//b/", "/a/b"},    {"a/./b", "a/b"},
      {"a/../b", "b"}, {"/../a", "/a"}, {"../../a", "../../a"}, {"a/b/../../..", ".."},
      {"x/", "x"},     {"./", "."},     {"/a/b/..", "/a"},
  };
  // The input goes into the failure message because the rows share one expectation and would
  // otherwise look alike.
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Join, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join({"x/", "ca.crt"}), "x/ca.crt");
  EXPECT_EQ(Join({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(Join({"/etc/marlox/panel/", "panel.key"}), "/etc/marlox/panel/panel.key");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
}

}  // namespace
}  // namespace marlox::paths
