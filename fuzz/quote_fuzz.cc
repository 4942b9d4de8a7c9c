// %q quoting over arbitrary bytes: the result reads back to the same bytes
// (with the unquoting rules of the quoted form), and padding and trimming
// never break on invalid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

namespace {

// Gives -1 for upper-case digits too, which makes unquote abort on them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Picks one to four bytes by the size of the code point: U+00E9 is below 0x800 and becomes C3
// (0xC0 | 3) and A9 (0x80 | 0x29).
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

/// Reads a quoted text back; aborts on anything a quoted text cannot hold.
std::string unquote(std::string_view q) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') abort();
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"' || c == '\n') abort();  // never unescaped inside
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A backslash as the last character has nothing to escape; this check also keeps the read of
    // q[i + 1] in range.
    if (i + 1 >= q.size()) abort();
    const char e = q[i + 1];
    i += 2;
    int digits = 0;
    switch (e) {
      // Here continue goes on with the for loop, as i already stands behind the escape; only the
      // numeric escapes break out of the switch to the digit loop.
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"': out.push_back('"'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: abort();
    }
    // Checked up front so that the digit loop cannot read past the end.
    if (i + digits > q.size()) abort();
    char32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      const int h = hexValue(q[i + k]);
      if (h < 0) abort();  // lower-case hex only
      // Each digit shifts the value by four bits: "00e9" runs through 0, 0, 0xE and ends at 0xE9.
      v = (v << 4) | static_cast<char32_t>(h);
    }
    i += digits;
    if (digits == 2) {
      out.push_back(static_cast<char>(v));
    } else {
      appendUtf8(out, v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = marlox::text::Quote(in);
  if (unquote(q) != in) abort();
  // Only a lower bound, since text already wider than 40 columns may stay wider.
  if (marlox::text::Width(marlox::text::PadRight(in, 40)) < 40) abort();
  const std::string_view t = marlox::text::TrimSpace(in);
  if (marlox::text::TrimSpace(t) != t) abort();
  for (std::string_view f : marlox::text::Fields(in)) {
    if (f.empty() || marlox::text::TrimSpace(f) != f) abort();
  }
  return 0;
}
