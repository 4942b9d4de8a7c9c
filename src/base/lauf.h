// One run of the tool's work as its caller hands it down, on the Control
// Plane and on a node alike: the signal that stops it (the flag that the
// command's handlers of SIGINT, SIGTERM and SIGHUP raise), the deadline it
// keeps, where its report goes as it happens, and where long work is shown
// on the operator's terminal. What a run came to (done, failed,
// interrupted) is the outcome of the report it writes (`Report::ausgang`).
//
// Once the signal is up, a program run under it is ended (its whole process
// group: SIGTERM, then SIGKILL after a short grace) and reported as failed,
// no further program starts, a database wait cancels its statement, and a
// node step's executor stops its forward work and runs its undo. The undo
// itself runs under `OhneSignal`, so a second signal cannot cut it short.
#pragma once

#include <atomic>
#include <utility>

#include "base/deadline.h"
#include "base/progress.h"
#include "base/report.h"

namespace marlox {

class Lauf {
 public:
  /// Why the work has to stop, or kNone while it may go on.
  enum class Ende { kNone, kDeadline, kCancelled };

  /// A run that no signal stops, without a deadline, shown nowhere.
  Lauf() = default;
  /// A run that only `deadline` ends (a test's database session).
  explicit Lauf(Deadline deadline) : deadline_(deadline) {}
  /// `signal` may be null: then no signal stops the run.
  explicit Lauf(const std::atomic<bool>* signal, Deadline deadline = {}, Mitschrift mitschrift = {},
                Progress fortschritt = {})
      : signal_(signal),
        deadline_(deadline),
        mitschrift_(std::move(mitschrift)),
        fortschritt_(std::move(fortschritt)) {}

  /// True once the signal has come.
  bool Abgebrochen() const { return signal_ != nullptr && signal_->load(); }
  /// True when a signal can stop the run at all.
  bool Cancellable() const { return signal_ != nullptr; }
  const Deadline& deadline() const { return deadline_; }

  /// The signal first, then the deadline.
  Ende Ended() const {
    if (Abgebrochen()) return Ende::kCancelled;
    if (deadline_.Passed()) return Ende::kDeadline;
    return Ende::kNone;
  }

  /// The same run, ended `d` from now if its own deadline is later (a bound
  /// on one part of the work, under the whole one).
  Lauf Within(Clock::duration d) const {
    Lauf teil = *this;
    const Clock::time_point at = Clock::now() + d;
    if (!deadline_.At() || *deadline_.At() > at) teil.deadline_ = Deadline(at);
    return teil;
  }

  /// The same run that no signal stops: for what runs to its end whatever
  /// comes (an undo, a failure branch that restores).
  Lauf OhneSignal() const {
    Lauf rest = *this;
    rest.signal_ = nullptr;
    return rest;
  }

  /// The same run with nothing shown while it works (a short question).
  Lauf OhneAnzeige() const {
    Lauf still = *this;
    still.fortschritt_ = {};
    return still;
  }

  /// Where the report goes as it happens; empty: it is only collected.
  const Mitschrift& mitschrift() const { return mitschrift_; }
  /// Where long work is shown; empty: nowhere.
  const Progress& fortschritt() const { return fortschritt_; }

  /// An empty report that writes into the mitschrift as it grows.
  Report Bericht() const {
    Report r;
    r.mitschrift = mitschrift_;
    return r;
  }

 private:
  const std::atomic<bool>* signal_ = nullptr;
  Deadline deadline_;
  Mitschrift mitschrift_;
  Progress fortschritt_;
};

}  // namespace marlox
