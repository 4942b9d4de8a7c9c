// The option parser over arbitrary argument lists (NUL-separated in the
// input): it parses, asks for help or fails with a message, never more.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "marloxctl/optionen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);

  marlox::cli::TokenOptionen o;
  marlox::cli::FlagSet fs = marlox::cli::TokenSatz(o);
  const auto p = fs.TryParse(args);
  using O = marlox::cli::FlagSet::Outcome;
  const bool mit_text = p.outcome == O::kFail || p.outcome == O::kUnread;
  if (mit_text == p.message.empty()) abort();
  if (p.outcome == O::kOk && !fs.Rest().empty()) abort();
  if (p.outcome == O::kUnread && (fs.Rest().empty() || fs.Rest().size() > args.size())) abort();
  for (const std::string& a : args) (void)marlox::cli::ParseInt(a);
  return 0;
}
