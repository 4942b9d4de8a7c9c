// The server's text form of a text array, any bytes: what reads as a list
// reads back to the same list once written as the tool sends lists.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pg/intern.h"
#include "pg/pg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  bool had_null = false;
  const auto liste = marlox::pg::ParseTextArray(in, had_null);
  if (!liste) return 0;
  const auto wieder = marlox::pg::Param::TextArray(*liste).value();
  bool null_wieder = true;
  const auto zurueck = marlox::pg::ParseTextArray(*wieder, null_wieder);
  if (!zurueck || *zurueck != *liste || null_wieder) abort();
  return 0;
}
