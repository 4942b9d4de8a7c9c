#include "wanderung/wanderung.h"

#include <gtest/gtest.h>

#include "wanderung/intern.h"

namespace marlox::wanderung::detail {
namespace {

Register probe() {
  Register reg;
  anmelden(reg, {"W-009-ohne-ablauf", "Zweck ohne Ablauf", true, nullptr});
  anmelden(reg, {"W-008-einweg", "Einweg", false, [](const Lauf& lauf) {
                   Report r = lauf.Bericht();
                   r.Line("halb fertig");
                   r.error = Error("kaputt");
                   return r;
                 }});
  return reg;
}

TEST(Register, UnknownStepsAndStepsWithoutAction) {
  const Register reg = probe();
  EXPECT_EQ(alle(reg), (std::vector<std::string>{"W-008-einweg", "W-009-ohne-ablauf"}));

  const Report unknown = ausfuehren(reg, " W-1\t");
  EXPECT_EQ(unknown.text, "");
  ASSERT_FALSE(unknown.error.ok());
  EXPECT_EQ(unknown.error.message(),
            "die Wanderung \"W-1\" kennt diese Fassung des Agents nicht (bekannt: W-008-einweg, "
            "W-009-ohne-ablauf)");

  const Report none = ausfuehren(reg, "W-009-ohne-ablauf");
  ASSERT_FALSE(none.error.ok());
  EXPECT_EQ(none.error.message(), "die Wanderung \"W-009-ohne-ablauf\" hat keinen Ablauf");

  const Report half = ausfuehren(reg, "\u00a0W-008-einweg ");
  EXPECT_EQ(half.text, "halb fertig\n");
  EXPECT_EQ(half.error.message(), "kaputt");

  const auto b = beschreibung(reg, " W-008-einweg");
  EXPECT_TRUE(b.Gefunden);
  EXPECT_FALSE(b.Umkehrbar);
  EXPECT_EQ(b.Zweck, "Einweg");
  EXPECT_FALSE(beschreibung(reg, "W-008").Gefunden);
}

TEST(Register, DoubleRegistrationStopsTheProgram) {
  EXPECT_EXIT(
      {
        Register reg;
        anmelden(reg, {"W-001-x", "a", true, nullptr});
        anmelden(reg, {"W-001-x", "b", true, nullptr});
      },
      ::testing::ExitedWithCode(2), "Wanderung W-001-x ist doppelt angemeldet");
}

TEST(Register, ThisVersionsStepsAreSortedAndAllReversible) {
  const std::vector<std::string> ids = Alle();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), "W-001-selbsttest");
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  for (const std::string& id : ids) {
    EXPECT_TRUE(Beschreibung(id).Umkehrbar) << id;
    EXPECT_TRUE(registry().at(id).Tun || registry().at(id).Planen) << id;
  }
}

}  // namespace
}  // namespace marlox::wanderung::detail
