#include "base/report.h"

#include <gtest/gtest.h>

namespace marlox {
namespace {

// What the mitschrift receives is the report's text, in order and once, also
// when text is added directly or a later report's text is joined on.
TEST(Report, MitschriftGetsTheTextOnceAndInOrder) {
  std::string seen;
  std::vector<std::string> pieces;
  const Mitschrift m = [&](std::string_view s) {
    seen += s;
    pieces.emplace_back(s);
  };
  Report r;
  r.mitschrift = m;
  r.Line("eins");
  r.text += "ausgabe ohne Zeilenende";  // handed on with the next piece
  r.Append("");
  EXPECT_EQ(pieces, (std::vector<std::string>{"eins\n", "ausgabe ohne Zeilenende"}));

  Report danach;
  danach.mitschrift = m;
  danach.Line("zwei");
  r.Anschliessen(danach);
  r.Line("drei");
  EXPECT_EQ(r.text, "eins\nausgabe ohne Zeilenendezwei\ndrei\n");
  EXPECT_EQ(seen, r.text);

  // A report that collects only: joined on, its text is handed on now.
  Report still;
  still.Line("vier");
  r.Anschliessen(still);
  EXPECT_EQ(seen, r.text);
}

}  // namespace
}  // namespace marlox
