/*
 * Keeps a second thread reporting once a second while the owner is blocked: the constructor starts
 * it, the destructor sets `stop_` under `mutex_`, wakes and joins it.
 */
#include "base/progress.h"

namespace marlox {

ProgressTicker::ProgressTicker(const Progress& progress, std::string what)
    : progress_(progress), what_(std::move(what)) {
  if (progress_) thread_ = std::thread([this] { run(); });
}

ProgressTicker::~ProgressTicker() {
  // With an empty `Progress` no thread was started, and joining would throw.
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // After the join: the line goes before the caller's next report line.
  if (shown_ && progress_.done) progress_.done();
}

void ProgressTicker::run() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted from `start`, so time spent in `show` does not push later ticks back.
  for (auto next = start + std::chrono::seconds(1);; next += std::chrono::seconds(1)) {
    if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
    progress_.show(what_, std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - start));
    shown_ = true;
  }
}

}  // namespace marlox
