// The line on the operator's terminal that shows long work while it runs:
// "läuft: systemctl restart redis-server (3 s)" on standard error, rewritten
// in place each second and cleared when the work ends. Only a terminal gets
// it: the journal, a pipe and a file see standard error as it always was, and
// standard output (the report) never holds any of it.
#pragma once

#include <memory>
#include <string_view>

#include "base/progress.h"

namespace marlox::cli {

class Anzeige {
 public:
  /// Looks once whether standard error (and standard output) is a terminal.
  Anzeige();

  /// What draws the line; empty when standard error is no terminal.
  Progress Fortschritt() const;

  /// Notes text that went to standard output: while the terminal's cursor
  /// stands after a program's output without its line end, no line is drawn
  /// over it.
  void Ausgegeben(std::string_view text) const;

 private:
  struct Zustand;
  std::shared_ptr<Zustand> z_;
};

}  // namespace marlox::cli
