// A point in time after which work is abandoned, and a cancellation context
// built on it. The database commands use one 15-second deadline for the
// whole command; the command runner gives every outside program its own.
#pragma once

#include <atomic>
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

/// Why a context ended.
enum class ContextEnd { kNone, kDeadline, kCancelled };

/// A deadline with an optional cancellation flag (which a signal handler may set).
class Context {
 public:
  Context() = default;
  explicit Context(Deadline d, const std::atomic<bool>* cancel = nullptr)
      : deadline_(d), cancel_(cancel) {}

  const Deadline& deadline() const { return deadline_; }

  /// True when a cancellation flag was handed in.
  bool Cancellable() const { return cancel_ != nullptr; }

  /// The same context, ended `d` from now if its own deadline is later
  /// (a bound on one part of the work, under the whole one).
  Context Within(Clock::duration d) const {
    const Clock::time_point at = Clock::now() + d;
    if (deadline_.At() && *deadline_.At() <= at) return *this;
    return Context(Deadline(at), cancel_);
  }

  ContextEnd Ended() const {
    if (cancel_ != nullptr && cancel_->load()) return ContextEnd::kCancelled;
    if (deadline_.Passed()) return ContextEnd::kDeadline;
    return ContextEnd::kNone;
  }

 private:
  Deadline deadline_;
  const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace marlox
