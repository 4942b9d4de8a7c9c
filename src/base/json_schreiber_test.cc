#include "base/json_schreiber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "base/text.h"

namespace marlox::json {
namespace {

std::string alsJson(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonString, EscapesControlsAndReplacesBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"web1.example", R"("web1.example")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\u0000\u0001\u001b\u001f\u007f")"},
      {"\u0080\u009f", R"("\u0080\u009f")"},  // C1 controls
      {"\u00a0Müller GmbH €😀", "\"\u00a0Müller GmbH €😀\""},
      {"\u2028", "\"\u2028\""},
      {"\xff", "\"\xEF\xBF\xBD\""},
      {"a\xc3", "\"a\xEF\xBF\xBD\""},  // sequence cut off at the end
      {"\xc3(", "\"\xEF\xBF\xBD(\""},
      // Each byte of a surrogate, an over-long form or a code point past
      // U+10FFFF is one replacement character.
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(alsJson(in), want) << text::Quote(in);
}

TEST(JsonNumber, WholeRangeOfInt64) {
  std::string out;
  AppendNumber(out, INT64_MIN);
  out += ' ';
  AppendNumber(out, 0);
  out += ' ';
  AppendNumber(out, INT64_MAX);
  EXPECT_EQ(out, "-9223372036854775808 0 9223372036854775807");
}

// Any bytes at all: a JSON parser reads the string back, valid UTF-8 as the
// same text, and the string holds no raw control character.
TEST(JsonString, AnyBytesGiveAStringAParserReadsBack) {
  std::mt19937 rng(20270103);
  std::uniform_int_distribution<int> len(0, 24), byte(0, 255), kind(0, 3);
  for (int n = 0; n < 20000; ++n) {
    std::string in;
    for (int i = len(rng); i > 0; --i) {
      switch (kind(rng)) {
        case 0:
          in += static_cast<char>(byte(rng));
          break;
        case 1:
          in += static_cast<char>(byte(rng) & 0x7F);
          break;
        case 2:
          in += "ä";
          break;
        default:
          in += "\xf0\x9f\x98";  // the start of an emoji
          break;
      }
    }
    const std::string q = alsJson(in);
    for (const char c : q) ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20) << text::Quote(in);
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(q)) << text::Quote(in) << " -> " << text::Quote(q);
    ASSERT_TRUE(j.is_string());
    bool valid = true;
    for (std::string_view s = in; !s.empty();) {
      const text::Rune r = text::DecodeRune(s);
      valid = valid && r.valid;
      s.remove_prefix(static_cast<std::size_t>(r.len));
    }
    if (valid) {
      ASSERT_EQ(j.get<std::string>(), in) << text::Quote(in);
    }
  }
}

}  // namespace
}  // namespace marlox::json
