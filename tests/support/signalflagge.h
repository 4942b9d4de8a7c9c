// A signal that raises a flag in the test process, as the command's own
// handlers do for a step: a fake program sends it to its parent (the test)
// while it runs, and the step under test sees it through its Lauf.
#pragma once

#include <signal.h>

#include <atomic>

#include "shell/shell.h"

namespace marlox::testing {

class SignalFlagge {
 public:
  explicit SignalFlagge(int sig) : sig_(sig) {
    flagge().store(false);
    struct sigaction sa {};
    sa.sa_handler = [](int) { flagge().store(true); };
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig_, &sa, &alt_);
  }
  ~SignalFlagge() { ::sigaction(sig_, &alt_, nullptr); }
  SignalFlagge(const SignalFlagge&) = delete;
  SignalFlagge& operator=(const SignalFlagge&) = delete;

  /// A Lauf whose signal is this flag.
  marlox::Lauf Lauf() const { return marlox::Lauf(&flagge()); }
  bool Da() const { return flagge().load(); }

 private:
  static std::atomic<bool>& flagge() {
    static std::atomic<bool> f{false};
    return f;
  }
  int sig_;
  struct sigaction alt_ {};
};

}  // namespace marlox::testing
