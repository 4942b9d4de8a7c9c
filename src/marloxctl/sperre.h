// The node lock: one changing run of marloxctl at a time on a node (a step
// that changes the node, the log cleanup). A second one that finds the lock
// held ends at once, before it reads or changes anything, and names the
// holder. The lock is an flock on a file under /run/marlox: it goes with the
// process that holds it, also one killed outright, and no program the tool
// starts inherits it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace marlox::cli {

/// Where the node lock lives. Tests run the binary in a private mount
/// namespace with their own directory there.
inline constexpr char kSperrdatei[] = "/run/marlox/marloxctl.lock";

/// The node lock, held by this process until the object goes (with the
/// process at the latest).
class Knotensperre {
 public:
  explicit Knotensperre(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

/// What `Sperren` found: the lock held by this process now, held by another
/// run (`halter`, its process id as written in the file, 0 when none could be
/// read), or an error (the file could not be made or opened).
struct Sperrversuch {
  std::optional<Knotensperre> sperre;
  int halter = 0;
  Status fehler;
};

/// Takes the node lock at `datei` without waiting: creates its directory
/// (0755) and the file (0600) where they are missing, locks it, and writes
/// this process's id into it.
Sperrversuch Sperren(const std::string& datei);

/// The command handlers' form: takes the lock at `kSperrdatei`, or writes the
/// refusal or the error to standard error. False: the command ends with
/// status 1, nothing read or changed.
bool AlleinAufDemNode(std::optional<Knotensperre>& sperre);

}  // namespace marlox::cli
