// PEM text of any shape: a fingerprint of 64 hex digits or an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "geheimnis/fingerabdruck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto fp = marlox::geheimnis::caFingerabdruck(in);
  if (fp) {
    if (fp->size() != 64) abort();
    for (char c : *fp) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) abort();
    }
  } else if (fp.error().message().empty()) {
    abort();
  }
  (void)marlox::geheimnis::ersterPemBlock(in);
  return 0;
}
