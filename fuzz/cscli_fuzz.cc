// cscli's JSON listing of collections, whatever it holds: names or an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crowdsec/crowdsec.h"
#include "crowdsec/intern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto names = marlox::crowdsec::detail::namenLesen(in);
  if (!names && names.error().message().empty()) abort();
  if (names) (void)marlox::crowdsec::detail::fehlendeKollektionen(*names);
  return 0;
}
