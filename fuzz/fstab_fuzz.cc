// /etc/fstab of any shape: the swap entry is added at most once and nothing
// that was there is lost.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "swap/swap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string once = marlox::swap::FstabMitSwap(in);
  if (once.compare(0, in.size(), in) != 0) abort();  // the old content stays in front
  if (marlox::swap::FstabMitSwap(once) != once) abort();
  return 0;
}
