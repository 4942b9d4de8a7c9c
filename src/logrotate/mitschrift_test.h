// Test support of the logrotate tests: the lines a run reports, collected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logrotate/logrotate.h"

namespace marlox::logrotate {

/// Collects the report lines handed to it, in order.
struct Mitschrift {
  std::vector<std::string> zeilen;

  Bericht::Ziel ziel() {
    return [this](std::string_view z) { zeilen.emplace_back(z); };
  }
  /// Every line followed by a line break, as `logs aufraeumen` writes them.
  std::string text() const {
    std::string s;
    for (const std::string& z : zeilen) s += z + "\n";
    return s;
  }
};

}  // namespace marlox::logrotate
