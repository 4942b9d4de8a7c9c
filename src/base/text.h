// Text helpers with the exact rules of the tool's operator texts: %q quoting,
// padding counted in characters, Unicode white space, and the line reader
// with its 64 KiB limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlox::text {

/// One decoded UTF-8 sequence: the code point (or the byte value for an
/// invalid byte, with `valid` false) and its length in bytes.
struct Rune {
  char32_t cp;
  int len;
  bool valid;
};
Rune DecodeRune(std::string_view s);

/// Number of characters: code points, each invalid byte counting as one.
std::size_t Width(std::string_view s);

/// Pads `s` with spaces on the right to at least `width` characters (%-Ns).
std::string PadRight(std::string_view s, std::size_t width);
/// `PadRight` appended to `out`, without a string of its own (for reports
/// built line by line).
void AppendPadded(std::string& out, std::string_view s, std::size_t width);

/// %q: double-quoted with backslash escapes for quotes, backslashes and
/// unprintable characters; invalid UTF-8 bytes as \xHH.
std::string Quote(std::string_view s);

/// `s` as it is, or `Quote(s)` when `Quote` escapes any character of it (a
/// control character, DEL, a byte that is not UTF-8, a quote, a backslash,
/// ...): a path written so stays on its line and sends the terminal nothing
/// it would act on, and every other path reads as it always did.
std::string QuoteIfNeeded(std::string_view s);

/// Printable: Unicode categories L, M, N, P, S and U+0020.
bool IsPrint(char32_t cp);

/// Unicode White_Space.
bool IsSpace(char32_t cp);

/// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

/// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);

/// Removes every leading and trailing `c`.
std::string_view Trim(std::string_view s, char c);

/// Removes every trailing `c`.
std::string_view TrimRight(std::string_view s, char c);

/// Splits at every `sep`; n separators give n+1 parts (an empty text gives one).
std::vector<std::string_view> Split(std::string_view s, char sep);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

/// A decimal 64-bit number with an optional "+" or "-" and nothing else
/// around it, as the kernel's files write numbers; none when out of range.
std::optional<std::int64_t> ParseDecimal(std::string_view s);

/// Lines of `data` read with a 65536-byte buffer: a line fits when its bytes
/// plus "\n" are at most 65536 (a last line without "\n": at most 65535).
/// A "\r" before "\n" is dropped. Reading stops at the first line that does
/// not fit; `too_long` tells that it happened.
struct Lines {
  std::vector<std::string_view> lines;
  bool too_long = false;
};
Lines ScanLines(std::string_view data);

inline constexpr std::size_t kLineBuffer = 65536;

}  // namespace marlox::text
