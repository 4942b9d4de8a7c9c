/*
 * Handles byte strings as UTF-8. DecodeRune is the base: counting, quoting, trimming of white
 * space and Fields all step through the text by the length it returns, so an invalid byte is one
 * unit everywhere. IsPrint and IsSpace then classify the decoded code points. The trimming and
 * splitting functions and ScanLines return views into the caller's bytes, which must outlive the
 * result.
 */
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace marlox::text {
namespace {

struct Range {
  char32_t lo, hi;
};

// The ranges must be in ascending order and must not overlap, because IsPrint searches them by
// halves and then looks at a single range. Both bounds belong to the range.
constexpr Range kNotPrintable[] = {
#include "base/unicode_tabelle.inc"
};

}  // namespace

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  // from_chars takes a "-" but no "+"; "+-5" stays refused.
  if (s.starts_with('+') && !s.starts_with("+-")) s.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops without an error at the first character that is not a digit, so "5 kB" would
  // pass as 5 if the end were not compared. No digits at all, or a value out of range, sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

Rune DecodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Only empty input has length 0. Any other result advances by at least one byte, which is what
  // makes the callers' loops end.
  if (s.empty()) return {0xFFFD, 0, false};
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const Rune bad{c0, 1, false};
  int len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, and lead bytes above 0xF4 only values past
  // U+10FFFF, so neither has a branch here.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (s.size() < static_cast<std::size_t>(len)) return bad;
  for (int i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to
  // 0xD800, a surrogate. Either way only the first byte is consumed, and the next call starts at
  // the byte after it.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, len, true};
}

std::size_t Width(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).len);
    ++n;
  }
  return n;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out;
  AppendPadded(out, s, width);
  return out;
}

void AppendPadded(std::string& out, std::string_view s, std::size_t width) {
  out.append(s);
  // Most values are plain ASCII; only others need counting by characters.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  const std::size_t w = ascii ? s.size() : Width(s);
  // The comparison also keeps the unsigned difference from wrapping when the text is already
  // wider; such a text is not cut.
  if (w < width) out.append(width - w, ' ');
}

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const auto* end = std::end(kNotPrintable);
  // Finds the first range that starts after cp, so only the range just before it can contain cp.
  // If there is none before it, cp lies below the whole table.
  const auto* it = std::upper_bound(std::begin(kNotPrintable), end, cp,
                                    [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return !(cp >= it->lo && cp <= it->hi);
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto hex = [&](char32_t v, int digits) {
    // Writes the highest digit first and keeps leading zeros: 0xAD with four digits gives "00ad".
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
  };
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    const std::string_view raw = s.substr(0, r.len);
    s.remove_prefix(r.len);
    // For an invalid byte cp holds the byte itself, so two digits are enough.
    if (!r.valid) {
      out.append("\\x");
      hex(r.cp, 2);
      continue;
    }
    // Each continue in this switch goes on with the while loop, so a character with a short escape
    // does not reach the tests below.
    switch (r.cp) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (IsPrint(r.cp)) {
      out.append(raw);
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      out.append("\\x");
      hex(r.cp, 2);
    } else if (r.cp < 0x10000) {
      out.append("\\u");
      hex(r.cp, 4);
    } else {
      out.append("\\U");
      hex(r.cp, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteIfNeeded(std::string_view s) {
  std::string q = Quote(s);
  // Every escape is longer than what it stands for.
  if (q.size() == s.size() + 2) return std::string(s);
  return q;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

/// Length in bytes of the white-space run at the start of s.
std::size_t leadingSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid || !IsSpace(r.cp)) break;
    i += r.len;
  }
  return i;
}

/// Byte length of s without its trailing white-space run.
std::size_t withoutTrailingSpace(std::string_view s) {
  // Scans from the front, because sequences are decoded forwards. The end moves behind each
  // character that is not white space and so stops after the last one; it stays 0 when there is
  // none.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    i += r.len;
    if (!r.valid || !IsSpace(r.cp)) end = i;
  }
  return end;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  s.remove_prefix(leadingSpace(s));
  return s.substr(0, withoutTrailingSpace(s));
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_field = false;
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    const bool space = r.valid && IsSpace(r.cp);
    if (space && in_field) {
      out.push_back(s.substr(start, i - start));
      in_field = false;
    } else if (!space && !in_field) {
      start = i;
      in_field = true;
    }
    i += r.len;
  }
  // A field that runs to the end of the text has no white space behind it to close it.
  if (in_field) out.push_back(s.substr(start));
  return out;
}

std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return TrimRight(s, c);
}

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

Lines ScanLines(std::string_view data) {
  Lines result;
  // Data that ends in "\n" is used up by its last line, so "a\n" gives one line and no empty one
  // after it.
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    std::string_view line;
    if (nl == std::string_view::npos) {
      if (data.size() > kLineBuffer - 1) {
        result.too_long = true;
        break;
      }
      line = data;
      data = {};
      // The loop condition ensures at least one byte here, so back() is valid. A final "\r" is
      // dropped even without "\n".
      if (line.back() == '\r') line.remove_suffix(1);
    } else {
      if (nl + 1 > kLineBuffer) {
        // Lines read before the long one stay in the result.
        result.too_long = true;
        break;
      }
      line = data.substr(0, nl);
      data.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    result.lines.push_back(line);
  }
  return result;
}

}  // namespace marlox::text
