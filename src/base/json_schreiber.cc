/*
 * Appends JSON strings and numbers to a caller's text. A string is copied in runs of plain ASCII;
 * each byte that ends a run is escaped if it is ASCII, and otherwise decoded as UTF-8 to be
 * escaped, copied or replaced.
 */
#include "base/json_schreiber.h"

#include <charconv>

#include "base/text.h"

namespace marlox::json {
namespace {

/// A byte written as it is: printable ASCII other than the two that JSON escapes.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void appendEscape(std::string& out, char32_t cp) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && plain(static_cast<unsigned char>(s[j]))) ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    i = j;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendEscape(out, c);
      ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s.substr(i));
    if (!r.valid) {
      out += "\xEF\xBF\xBD";
    } else if (r.cp <= 0x9F) {
      // ASCII was dealt with above, so this range is U+0080 to U+009F.
      appendEscape(out, r.cp);
    } else {
      out.append(s.data() + i, static_cast<std::size_t>(r.len));
    }
    i += static_cast<std::size_t>(r.len);
  }
  out += '"';
}

void AppendNumber(std::string& out, std::int64_t n) {
  // The longest value, INT64_MIN, takes 20 characters, so to_chars cannot run out of room and its
  // error code needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

}  // namespace marlox::json
