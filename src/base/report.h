// What a node-maintenance operation hands back: the text for the operator
// (its own lines, each ending in "\n", with the outside programs' output
// spliced in), an error value and whether the signal ended the run. The
// text is kept also when the error is set: it tells what was done before
// the failure. `ausgang` is the one way to ask what the run came to.
//
// A report may also be written as it happens: with a `mitschrift`, every
// `Line` and `Append` hands the text not yet handed on to it at once, so the
// journal keeps what a step did even when the step is killed half-way. What
// reaches the mitschrift is always a prefix of `text`, in order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlox {

/// Where a report's text goes as it happens (the operator's terminal, the
/// journal); empty: the text is only collected.
using Mitschrift = std::function<void(std::string_view)>;

/// What a run came to.
enum class Ausgang {
  kErledigt,     ///< its work is done
  kGescheitert,  ///< it ended with its error
  kAbgebrochen,  ///< the signal ended it (after its undo)
};

struct [[nodiscard]] Report {
  std::string text;
  Status error;
  Mitschrift mitschrift{};
  std::size_t weitergegeben = 0;  ///< how much of `text` the mitschrift has
  /// The signal ended the run; `error` then holds what a failure branch
  /// reported on the way, if one did.
  bool abgebrochen = false;

  /// Interrupted before failed: after the signal, a program's failure is
  /// the signal's doing.
  Ausgang ausgang() const {
    if (abgebrochen) return Ausgang::kAbgebrochen;
    return error.ok() ? Ausgang::kErledigt : Ausgang::kGescheitert;
  }

  /// Appends one line and its "\n".
  void Line(std::string_view line) {
    text.append(line);
    text.push_back('\n');
    Weitergeben();
  }

  /// Appends `s` as it is (an outside program's output, say).
  void Append(std::string_view s) {
    text.append(s);
    Weitergeben();
  }

  /// Hands the mitschrift what it does not have yet (also text that was
  /// added to `text` directly).
  void Weitergeben() {
    if (!mitschrift || weitergegeben >= text.size()) return;
    mitschrift(std::string_view(text).substr(weitergegeben));
    weitergegeben = text.size();
  }

  /// Appends the text of a report that followed this one into the same
  /// mitschrift: what that one has handed on already is not handed on twice.
  void Anschliessen(const Report& danach) {
    Weitergeben();
    const bool aufgeholt = weitergegeben == text.size();
    text += danach.text;
    if (aufgeholt && danach.mitschrift) weitergegeben += danach.weitergegeben;
    Weitergeben();
  }
};

}  // namespace marlox
