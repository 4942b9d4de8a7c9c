// A process's limits file of any shape: a soft limit (a sign is allowed) or 0.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nginx/nginx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::int64_t soft = marlox::nginx::WeicheGrenzeAus(in);
  if (in.find("Max open files") == std::string_view::npos && soft != 0) abort();
  return 0;
}
