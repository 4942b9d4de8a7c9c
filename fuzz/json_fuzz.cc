// Any bytes written as a JSON string: a strict parser reads the string back,
// text that is valid UTF-8 as the same text, and no raw control character
// is left in it.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_schreiber.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string q;
  marlox::json::AppendString(q, in);
  for (const char c : q) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) abort();
  }
  const auto j = nlohmann::json::parse(q, nullptr, false);
  if (j.is_discarded() || !j.is_string()) abort();
  bool valid = true;
  for (std::string_view s = in; !s.empty() && valid;) {
    const marlox::text::Rune r = marlox::text::DecodeRune(s);
    valid = r.valid;
    s.remove_prefix(static_cast<std::size_t>(r.len));
  }
  if (valid && j.get<std::string>() != in) abort();
  return 0;
}
