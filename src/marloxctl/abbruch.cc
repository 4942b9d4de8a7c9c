#include "marloxctl/abbruch.h"

#include <signal.h>

#include <string>

#include "base/output.h"

namespace marlox::cli {
namespace {

// The state a signal handler may touch: lock-free atomics only.
std::atomic<bool> abbruch{false};
std::atomic<int> signalNummer{0};

void fangen(int sig) {
  int erwartet = 0;
  signalNummer.compare_exchange_strong(erwartet, sig);
  abbruch.store(true);
}

const char* name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "ein Signal";
  }
}

}  // namespace

void AbbruchFangen() {
  struct sigaction sa {};
  sa.sa_handler = fangen;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait in poll or write returns at once with EINTR.
  sa.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

const std::atomic<bool>* Abbruchflag() { return &abbruch; }

std::optional<int> AbbruchMelden() {
  if (!abbruch.load()) return std::nullopt;
  const int sig = signalNummer.load();
  out::PrintErr(std::string("Abgebrochen durch ") + name(sig) + ".\n");
  return 128 + sig;
}

}  // namespace marlox::cli
