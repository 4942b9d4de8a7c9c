/*
 * Compares the text helpers with exact results, mostly at the edges: invalid UTF-8, characters of
 * several bytes, the line length limit and the ends of the 64-bit range. Bytes and characters that
 * an editor would hide or change are written as escapes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace marlox::text {
namespace {

TEST(Quote, EscapesLikeTheOperatorTextsNeed) {
  // The row that begins with a zero byte states its length, because a plain literal would end at
  // that byte. The raw strings show the quoted form exactly as it is printed.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"ä Müller", "\"ä Müller\""},
      {"\u00a0\u00ad", R"("\u00a0\u00ad")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\U000E0001", R"("\U000e0001")"},      // format character beyond the BMP
      {"\u2028", R"("\u2028")"},
      {"😀", "\"😀\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(QuoteIfNeeded, QuotesOnlyWhatQuoteWouldEscape) {
  for (const std::string plain : {"", "/var/log/ä Müller", "/x/😀", "a b-c_d.e"}) {
    EXPECT_EQ(QuoteIfNeeded(plain), plain);
  }
  for (const std::string escaped :
       {"/a\nb", "/a\"b", "/a\\b", "/\x1b[2J", "/\x7f", "/\xff", "/\u00a0", "/a\tb"}) {
    // Compared with Quote itself, whose exact output the test above fixes; this one only decides
    // whether quoting happens.
    EXPECT_EQ(QuoteIfNeeded(escaped), Quote(escaped)) << escaped;
  }
}

TEST(PadRight, CountsCharactersNotBytes) {
  // Six characters in seven bytes, so two spaces are needed to reach eight; counting bytes would
  // add only one.
  EXPECT_EQ(PadRight("Müller", 8), "Müller  ");
  EXPECT_EQ(PadRight("abc", 2), "abc");
  EXPECT_EQ(PadRight("\xff", 3), "\xff  ");
  EXPECT_EQ(Width("日本"), 2u);
}

TEST(TrimSpace, UsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("\u00a0\t x y\u3000\u2009\n"), "x y");
  EXPECT_EQ(TrimSpace("\u200b x"), "\u200b x");    // zero-width space is not white space
  EXPECT_EQ(TrimSpace("\xa0x\xa0"), "\xa0x\xa0");  // invalid bytes are not white space
  EXPECT_EQ(TrimSpace(" \u0085 "), "");
}

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  const auto f = Fields("  a \u00a0b\t\tc  ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[1], "b");
  EXPECT_EQ(f[2], "c");
  EXPECT_TRUE(Fields(" \n ").empty());
}

TEST(Trim, RemovesWholeRunsOfOneCharacter) {
  // The inner quote stays, because trimming stops at the first other character from each end.
  EXPECT_EQ(Trim("\"\"a\"b\"\"", '"'), "a\"b");
  EXPECT_EQ(TrimRight("a\n\n", '\n'), "a");
  EXPECT_EQ(Split("a,,b", ',').size(), 3u);
  EXPECT_EQ(Split("", ',').size(), 1u);
}

TEST(ScanLines, HonoursTheSixtyFourKibLimit) {
  const std::string fits(65535, 'x');
  // The lines are views into this string, so it has a name and outlives them. The first line is
  // 65535 bytes plus "\n", exactly the limit.
  const std::string three = fits + "\n" + "next\r\n" + "last\r";
  auto l = ScanLines(three);
  EXPECT_FALSE(l.too_long);
  ASSERT_EQ(l.lines.size(), 3u);
  EXPECT_EQ(l.lines[1], "next");
  EXPECT_EQ(l.lines[2], "last");

  const std::string too_long = "a\n" + std::string(65536, 'x') + "\nb\n";
  l = ScanLines(too_long);
  EXPECT_TRUE(l.too_long);
  // The line before the long one is kept, while "b" behind it is not read.
  ASSERT_EQ(l.lines.size(), 1u);

  EXPECT_FALSE(ScanLines(fits).too_long);  // last line without "\n": 65535 bytes fit
  EXPECT_TRUE(ScanLines(fits + "x").too_long);
  // The empty line in the middle counts as a line.
  EXPECT_EQ(ScanLines("a\n\nb").lines.size(), 3u);
}

TEST(ParseDecimal, SignedDecimalsAndNothingElse) {
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"+17", 17},
      {"-17", -17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 kB", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The table holds both ends of the 64-bit range and the first value above it, which must be
  // refused and not wrapped or clamped.
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseDecimal(in), want) << in;
}

}  // namespace
}  // namespace marlox::text
