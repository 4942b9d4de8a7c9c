// What a node-maintenance operation hands back: the text for the operator
// (its own lines, each ending in "\n", with the outside programs' output
// spliced in) and an error value. The text is kept also when the error is
// set: it tells what was done before the failure.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace marlox {

struct [[nodiscard]] Report {
  std::string text;
  Status error;

  /// Appends one line and its "\n".
  void Line(std::string_view line) {
    text.append(line);
    text.push_back('\n');
  }
};

}  // namespace marlox
