// What the readers of JSON replies and files (cscli's listing, the retention
// file) share: they decode in streaming mode, so that every member applies
// in file order, and report the first syntax error and the first value of
// the wrong kind.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace marlox::json {

template <class BasicJson>
class SaxLeser : public nlohmann::json_sax<BasicJson> {
 public:
  std::string syntaxfehler;  ///< the parser's message, without the library's internal tag
  std::string artfehler;     ///< the first value of the wrong kind

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const auto p = what.find("] "); !what.empty() && what[0] == '[' && p != what.npos) {
      what.remove_prefix(p + 2);
    }
    syntaxfehler = what;
    return false;
  }
};

}  // namespace marlox::json
