// The pieces of the JSON documents the tool writes (RFC 8259), appended to a
// text one value at a time, so that a document of any size is written as it
// is made and never held whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace marlox::json {

/// `s` as a JSON string. Quotes and backslashes are escaped, and so is every
/// control character (U+0000 to U+001F as \b \f \n \r \t or \u00XX, DEL and
/// U+0080 to U+009F as \u00XX), so a value never acts on a terminal that
/// shows the document. Every byte that is not part of valid UTF-8 becomes
/// U+FFFD: the document stays valid UTF-8 whatever a database column holds.
void AppendString(std::string& out, std::string_view s);

/// A JSON number.
void AppendNumber(std::string& out, std::int64_t n);

/// `true` or `false`.
inline void AppendBool(std::string& out, bool b) { out += b ? "true" : "false"; }

}  // namespace marlox::json
