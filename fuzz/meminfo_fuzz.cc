// /proc/meminfo of any shape: a value or 0, and the swap size derived from
// it stays within its bounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "swap/swap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::int64_t total = marlox::swap::MeminfoWert(in, "MemTotal");
  (void)marlox::swap::MeminfoWert(in, "SwapTotal");
  const std::int64_t g = marlox::swap::Groesse(total, INT64_MAX);
  if (g < marlox::swap::kMindestgroesse || g > marlox::swap::kHoechstgroesse) abort();
  return 0;
}
