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

namespace marlox::cli {

class Spool {
 public:
  Spool();
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  /// Text for standard output.
  void Text(std::string_view text);
  /// A message for standard error, after all text given before it.
  void Meldung(std::string text);
  /// Writes everything held back, waiting for the reader as long as it
  /// takes; call after the connection is closed.
  void Ausschreiben();

 private:
  enum class Art { kDirekt, kOhneWarten, kSocket, kNurSpool };
  /// Writes the buffer without waiting as far as it goes; false when some is left.
  bool ohneWarten();
  /// From now on text goes to the temporary file.
  void spoolen();
  void pufferInSpool();

  Art art_ = Art::kDirekt;
  int fd_ = -1;  ///< standard output opened once more, non-blocking
  std::string puffer_;
  bool spoolt_ = false;
  int spool_ = -1;
  off_t spoolGroesse_ = 0;
  /// Messages for standard error with the spool's size when they came.
  std::vector<std::pair<off_t, std::string>> meldungen_;
};

}  // namespace marlox::cli
