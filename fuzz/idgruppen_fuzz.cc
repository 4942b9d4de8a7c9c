// Output of `id -nG` of any shape: a group is found only as a whole word.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "redis/redis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool found = marlox::redis::HatGruppe(in, "redis");
  bool word = false;
  for (std::string_view f : marlox::text::Fields(in)) word = word || f == "redis";
  if (found != word) abort();
  return 0;
}
