// A process's limits file of any shape: a soft limit or 0, never negative.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nginx/nginx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (marlox::nginx::WeicheGrenzeAus(in) < 0) abort();
  return 0;
}
