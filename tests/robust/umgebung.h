// Helpers for tests that call node operations inside the test process and
// stop a fake outside program from outside (the fakes are found through this
// process's own PATH, see ScopedPath in support/prozess.h).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace marlox::testing {

/// The shell line with which a fake program announces its process id in
/// `datei` (written whole, then renamed, so a reader never sees half of it).
inline std::string PidMelden(const std::string& datei) {
  return "echo $$ > '" + datei + ".neu' && /bin/mv '" + datei + ".neu' '" + datei + "'\n";
}

/// Waits (up to 20 s) until a fake program has announced itself in `datei`,
/// then sends it `signal` from outside. Runs beside the blocked operation.
class Toeter {
 public:
  Toeter(std::string datei, int signal)
      : thread_([datei = std::move(datei), signal] {
          const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (std::chrono::steady_clock::now() < ende) {
            std::ifstream f(datei);
            pid_t pid = 0;
            if (f >> pid && pid > 0) {
              ::kill(pid, signal);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~Toeter() { thread_.join(); }
  Toeter(const Toeter&) = delete;
  Toeter& operator=(const Toeter&) = delete;

 private:
  std::thread thread_;
};

}  // namespace marlox::testing
