// A point in time after which work is abandoned. The database commands use
// one 15-second deadline for the whole command; the command runner gives
// every outside program its own (see base/lauf.h, which carries it).
#pragma once

#include <chrono>
#include <optional>

namespace marlox {

using Clock = std::chrono::steady_clock;

class Deadline {
 public:
  /// A deadline that never passes.
  Deadline() = default;
  explicit Deadline(Clock::time_point at) : at_(at) {}
  static Deadline In(Clock::duration d) { return Deadline(Clock::now() + d); }

  bool Passed() const { return at_ && Clock::now() >= *at_; }
  bool Unbounded() const { return !at_; }
  /// The point in time, none when unbounded.
  const std::optional<Clock::time_point>& At() const { return at_; }

  /// Milliseconds until the deadline, rounded up, 0 when passed; -1 when unbounded
  /// (the form poll(2) takes).
  int PollTimeoutMs() const {
    if (!at_) return -1;
    const auto left = *at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
  }

 private:
  std::optional<Clock::time_point> at_;
};

}  // namespace marlox
