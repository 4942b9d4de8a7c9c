// Test support: the parts of a network an operator meets when a database
// host misbehaves, all on loopback and owned by the test: a standby of the
// test server, a listener that accepts and never answers, a closed port, a
// name server that never answers, and marloxctl running in the background
// while the test acts on it (a signal, a reader that does not read).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marlox::testing {

/// The streaming standby of the test server (fixture "standby", see
/// tests/postgres/standby); its env file is MARLOX_STANDBY_ENV or the default.
struct PgStandby {
  std::string host;  ///< socket directory
  std::string port;
  static const PgStandby& Get();
  /// Waits up to ten seconds until the standby has replayed database `db`.
  bool Hat(const std::string& db) const;
};

/// A TCP port on 127.0.0.1 that completes the handshake (the kernel does,
/// from the backlog) and never sends a byte.
class StummerListener {
 public:
  StummerListener();
  ~StummerListener();
  StummerListener(const StummerListener&) = delete;
  StummerListener& operator=(const StummerListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

/// A TCP port on 127.0.0.1 that refuses connections: bound, never listening,
/// so no other program can take it while the test runs.
class GeschlossenerPort {
 public:
  GeschlossenerPort();
  ~GeschlossenerPort();
  GeschlossenerPort(const GeschlossenerPort&) = delete;
  GeschlossenerPort& operator=(const GeschlossenerPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

/// A name server that never answers: a UDP socket on port 53 of a loopback
/// address that is never read. `ResolvConf` is a resolv.conf naming it with
/// a time-out far beyond the command's deadline.
class StummerResolver {
 public:
  StummerResolver();
  ~StummerResolver();
  StummerResolver(const StummerResolver&) = delete;
  StummerResolver& operator=(const StummerResolver&) = delete;
  /// False when no loopback port 53 could be bound (not root, or taken).
  bool ok() const { return fd_ >= 0; }
  std::string ResolvConf() const;

 private:
  int fd_ = -1;
  std::string addr_;
};

/// A program started in the background. Its standard output goes to a pipe
/// the test reads only when it calls `LeseAlles` (until then nobody reads);
/// standard error is collected at the end.
class Hintergrund {
 public:
  Hintergrund(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& env);
  ~Hintergrund();
  Hintergrund(const Hintergrund&) = delete;
  Hintergrund& operator=(const Hintergrund&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  /// Reads standard output and standard error to their ends and waits for
  /// the exit; `status` is the exit status (-1 when ended by a signal).
  void LeseAlles();
  /// Whether the process has ended within `frist` (output left unread).
  bool EndetBinnen(std::chrono::milliseconds frist);

  std::string out;
  std::string err;
  int status = -1;

 private:
  void reap(int st);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
};

}  // namespace marlox::testing
