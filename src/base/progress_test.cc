#include "base/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace marlox {
namespace {

using namespace std::chrono_literals;

// Work that ends within its first second shows nothing; longer work is
// shown each second and then cleared, before the caller goes on.
TEST(ProgressTicker, ShowsWorkPastItsFirstSecondAndClearsIt) {
  std::vector<std::string> gesehen;
  const Progress p{[&](std::string_view was, std::chrono::seconds s) {
                     gesehen.push_back(std::string(was) + " " + std::to_string(s.count()));
                   },
                   [&] { gesehen.push_back("fertig"); }};
  { const ProgressTicker kurz(p, "kurz"); }
  EXPECT_TRUE(gesehen.empty());
  {
    const ProgressTicker lang(p, "lang");
    std::this_thread::sleep_for(1200ms);
  }
  EXPECT_EQ(gesehen, (std::vector<std::string>{"lang 1", "fertig"}));
  { const ProgressTicker ohne(Progress{}, "nirgends"); }
}

}  // namespace
}  // namespace marlox
