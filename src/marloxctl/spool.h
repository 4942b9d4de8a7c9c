// Standard output that cannot hold the server session.
//
// The status report is written while its statements run. A reader that stops
// reading (a pager, a stalled pipe) would block a plain write, and with it
// the session, its snapshot and its locks, for as long as the reader waits.
// So while the connection is open the report is written only as far as
// standard output takes it without waiting; what it does not take goes to an
// unlinked temporary file and is written out, with blocking writes, once the
// connection is closed. Memory stays flat (one buffer of 64 KiB), and the
// bytes and their order with the messages on standard error stay as they
// would have been.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace marlox::cli {

/// Every write that fails (standard output gone, no room for the temporary
/// file) is the error "Die Ausgabe ließ sich nicht schreiben: ..."; a signal
/// ends a write that waits with an error as well (see abbruch.h).
class Spool {
 public:
  Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  /// Text for standard output.
  [[nodiscard]] Status Write(std::string_view text);
  /// A message for standard error, after all text given before it.
  [[nodiscard]] Status Message(std::string text);
  /// Writes everything held back, waiting for the reader as long as it
  /// takes; call after the connection is closed.
  [[nodiscard]] Status Flush();

 private:
  enum class Mode { kDirect, kNonBlocking, kSocket, kFileOnly };
  /// Writes the buffer without waiting as far as it goes; false when some is left.
  bool writeNonBlocking();
  /// From now on text goes to the temporary file.
  void startFile();
  [[nodiscard]] Status bufferToFile();

  Mode mode_ = Mode::kDirect;
  Fd out_;  ///< standard output opened once more, non-blocking
  std::string buffer_;
  Fd file_;
  off_t fileSize_ = 0;
  /// Messages for standard error with the file's size when they came.
  std::vector<std::pair<off_t, std::string>> messages_;
};

}  // namespace marlox::cli
