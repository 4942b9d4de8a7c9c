#include "base/lauf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace marlox {
namespace {

using namespace std::chrono_literals;

// The signal ends a run before its deadline does, and a part of the work
// bounded under the whole keeps the earlier of the two deadlines.
TEST(Lauf, SignalFirstThenTheEarlierDeadline) {
  std::atomic<bool> signal{false};
  const Lauf lauf(&signal, Deadline::In(1h));
  EXPECT_EQ(lauf.Ended(), Lauf::Ende::kNone);
  EXPECT_EQ(lauf.Within(0s).Ended(), Lauf::Ende::kDeadline);
  EXPECT_EQ(*lauf.Within(2h).deadline().At(), *lauf.deadline().At());
  EXPECT_FALSE(Lauf().Within(1h).deadline().Unbounded());

  signal = true;
  EXPECT_TRUE(lauf.Abgebrochen());
  EXPECT_EQ(lauf.Ended(), Lauf::Ende::kCancelled);
  EXPECT_EQ(lauf.Within(0s).Ended(), Lauf::Ende::kCancelled);
  EXPECT_FALSE(Lauf(Deadline::In(1h)).Cancellable());
}

// What an undo runs under hears no signal but keeps everything else: its
// deadline, where its report goes, where it is shown.
TEST(Lauf, WithoutTheSignalOrTheTerminalLineTheRestStays) {
  std::atomic<bool> signal{true};
  std::string mitgeschrieben;
  int gezeigt = 0;
  const Lauf lauf(
      &signal, Deadline::In(1h), [&](std::string_view s) { mitgeschrieben += s; },
      Progress{[&](std::string_view, std::chrono::seconds) { ++gezeigt; }, {}});

  const Lauf undo = lauf.OhneSignal();
  EXPECT_FALSE(undo.Abgebrochen());
  EXPECT_FALSE(undo.Cancellable());
  EXPECT_EQ(undo.deadline().At(), lauf.deadline().At());
  EXPECT_TRUE(static_cast<bool>(undo.fortschritt()));
  Report r = undo.Bericht();
  r.Line("zurückgenommen");
  EXPECT_EQ(mitgeschrieben, "zurückgenommen\n");

  const Lauf still = lauf.OhneAnzeige();
  EXPECT_TRUE(still.Abgebrochen());
  EXPECT_FALSE(static_cast<bool>(still.fortschritt()));
  EXPECT_TRUE(static_cast<bool>(still.mitschrift()));
  EXPECT_EQ(gezeigt, 0);
}

TEST(Lauf, TheOutcomeOfAReport) {
  Report r;
  EXPECT_EQ(r.ausgang(), Ausgang::kErledigt);
  r.error = Error("ging nicht");
  EXPECT_EQ(r.ausgang(), Ausgang::kGescheitert);
  r.abgebrochen = true;  // the failure was the signal's doing
  EXPECT_EQ(r.ausgang(), Ausgang::kAbgebrochen);
}

}  // namespace
}  // namespace marlox
