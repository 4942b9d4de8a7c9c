// Long work shown while it runs: a program of a step that takes its time, the
// pruning of old states. Whoever starts the work hands it a `Progress`; the
// command line makes one only for an operator's terminal (see
// marloxctl/anzeige.h), so a journal or a pipe never sees any of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace marlox {

/// Where long work is shown: `show` is handed what runs and how long it has
/// run so far, once a second from its first second on; `done` follows once
/// the work has ended, and only when something was shown. Empty: nowhere.
struct Progress {
  std::function<void(std::string_view what, std::chrono::seconds so_far)> show;
  std::function<void()> done;

  explicit operator bool() const { return static_cast<bool>(show); }
};

/// Shows `what` through `progress` on a thread of its own for as long as the
/// object lives: for work that blocks the caller without a loop of its own to
/// tell about itself (removing a tree). `progress` is called on that thread
/// and must only write to a descriptor; it is copied.
class ProgressTicker {
 public:
  ProgressTicker(const Progress& progress, std::string what);
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

 private:
  void run();

  const Progress progress_;
  const std::string what_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;
  std::thread thread_;
};

}  // namespace marlox
