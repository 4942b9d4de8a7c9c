// Ordered output on the two standard streams.
//
// Standard output is buffered (the status report writes hundreds of thousands
// of lines); it is flushed before anything goes to standard error and before
// the process ends, so both streams keep the order in which the program wrote
// them, also when they share one file or pipe.
#pragma once

#include <string_view>

namespace marlox::out {

/// Gives each of the descriptors 0, 1 and 2 that is closed /dev/null, opened
/// for reading only. Otherwise the next file or socket the program opens
/// would take its number: what is meant for standard output or standard
/// error would go into the database connection. A write to such a stream
/// fails as on a closed one ("bad file descriptor").
void FillClosedStreams();

/// Appends to standard output (buffered).
void Print(std::string_view text);

/// Flushes standard output, then writes `text` to standard error at once.
void PrintErr(std::string_view text);

/// Writes the buffered standard output.
void Flush();

/// Flushes and ends the process with `status`; when standard output could not
/// be written, a status of 0 becomes 1 with a message on standard error.
[[noreturn]] void Exit(int status);

}  // namespace marlox::out
