// /etc/os-release contents of any shape.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/paths.h"
#include "base/text.h"
#include "osrelease/osrelease.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& [k, v] : marlox::osrelease::Zerlegen(in)) {
    if (k.find('=') != std::string::npos) abort();
    // The emptiness test comes first because front() and back() are undefined on an empty string.
    if (!v.empty() && (v.front() == '"' || v.back() == '"')) abort();
  }
  (void)marlox::text::ScanLines(in);
  // Cleaning must be idempotent: a second pass over a cleaned path changes nothing.
  const std::string c = marlox::paths::Clean(in);
  if (marlox::paths::Clean(c) != c) abort();
  return 0;
}
