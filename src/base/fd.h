// The one owner of a file descriptor: closed exactly once, on every way out.
// Files, the command runner's pipes and process descriptor, the tree removal
// and the swap step hold their descriptors in it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string_view>
#include <utility>

namespace marlox {

/// A descriptor owned by one object at a time; -1 holds none.
class Fd {
 public:
  Fd() = default;
  /// Takes `fd` over (a negative value, as a failed open returns, holds none).
  explicit Fd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      (void)Close();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { (void)Close(); }

  /// The descriptor, or -1; it stays owned here.
  int get() const { return fd_; }
  /// True when a descriptor is held.
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  /// Gives the descriptor up without closing it; the caller owns it now.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  /// Closes the descriptor now; 0, or -1 with errno set when close failed.
  /// Nothing held is 0. Either way the descriptor is gone afterwards: a
  /// failed close is not retried, as the kernel has released it already.
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

/// Writes all of `data` to `fd`, continuing after short and interrupted
/// writes; 0, or the errno of the write that failed. When `stop` is given
/// and raised, an interrupted write ends it with EINTR instead.
[[nodiscard]] int WriteAll(int fd, std::string_view data, const std::atomic<bool>* stop = nullptr);

}  // namespace marlox
