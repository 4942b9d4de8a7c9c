// File operations with the tool's error texts ("open /etc/fstab: permission
// denied"). Directory listing and tree removal live in fileutil/fileutil.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marlox::files {

/// The whole content of a file.
[[nodiscard]] Expected<std::string> ReadFile(const std::string& path);

/// Reads a regular file line by line by the rule of text::ScanLines (a line
/// with its "\n" fits in 64 KiB; reading stops at the first that does not,
/// and at a read error), handing each line to `line` as it comes: memory
/// stays bounded whatever the file holds. Anything but a regular file
/// (following links) is not read: "<path> ist keine reguläre Datei"; opening
/// never blocks (a FIFO). The error is that of opening, or that one.
Status ReadLines(const std::string& path, const std::function<void(std::string_view)>& line);

/// Writes `data`, replacing any earlier content: creates the file with `mode`
/// (the umask applies) or truncates an existing one, which keeps its mode and owner.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

/// One file of a set that `ReplaceWhole` puts in place.
struct Replacement {
  std::string path;       ///< the name; a symbolic link there stays and its target is replaced
  std::string_view data;  ///< the new content
  mode_t mode;            ///< for a file that does not exist yet (the umask applies)
  /// The file gets exactly `mode` whatever the umask or the file it replaces
  /// had: a file that a step owns outright (rspamd's settings). Its owner
  /// stays all the same.
  bool exact = false;
};

/// How far `ReplaceWhole` got, for a caller that words a failure by its stage.
struct ReplaceProgress {
  std::size_t placed = 0;  ///< how many of the files (in their order) are in place
  /// The temporary file that could not be written; empty when the failure
  /// came before any was written (a refusal) or at a rename or a flush.
  std::string unwritten;
};

/// Replaces a set of files whole, so that a reader of any of them meets the
/// old file or the new one, never an empty or half-written one, and a kill
/// or a full disk at any moment leaves every file whole.
///
/// Every name is looked at first: one that exists and is not a regular file
/// (following links) is refused with "<path> ist keine reguläre Datei"
/// before anything is written, and nothing is ever opened that could block
/// (a FIFO). Then each new content goes to a temporary file beside the file
/// it replaces (`TempName`, beside a link's target), created with `mode`, or
/// with 0600 when a file is there already, whose mode and owner it then
/// takes over; each is flushed to disk. The temporary files that killed runs
/// left beside it (`Leftovers`) go first. Only when all are written are they
/// renamed into place, one after the other, and the directories flushed.
///
/// On a failure before the renames no file has changed and the temporary
/// files are gone. `progress`, if given, says how many are in place, also
/// when a later rename or the flush of a directory failed. Errors are the
/// system call's ("write <tmp>: no space left on device").
Status ReplaceWhole(std::span<const Replacement> files, ReplaceProgress* progress);
/// The same, with only the count of files in place.
Status ReplaceWhole(std::span<const Replacement> files, std::size_t* placed = nullptr);

/// One file replaced by `ReplaceWhole`, its failure worded by stage as the
/// node steps report it: "<tmp> ließ sich nicht schreiben: %w" when the
/// temporary file could not be written, "<path> ließ sich nicht ersetzen:
/// %w" otherwise (a refusal, the rename, or the flush of the directory after
/// it, with the new file in place); the cause is the system call's error.
Status ReplaceFile(const Replacement& file);
/// The same for a file that gets exactly `mode` (`Replacement::exact`).
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

/// The temporary file that this process writes beside `path`: path +
/// ".marlox-neu." + its process id, so two runs at once never share one.
std::string TempName(const std::string& path);

/// The temporary files beside `path` that runs which ended before their
/// rename left: path + ".marlox-neu" (the name of earlier versions) and path +
/// ".marlox-neu." + the id of a process that is gone, or of this one. A name
/// with the id of a process still running is another run's and not listed.
/// Sorted; none when the directory cannot be read.
std::vector<std::string> Leftovers(const std::string& path);

/// Flushes a directory to disk, so that the names created, renamed or
/// removed in it last through a power cut.
Status SyncDir(const std::string& dir);

/// Creates a directory with its missing parents, each with `mode`; an existing
/// directory is fine, an existing non-directory is an error.
Status MkdirAll(const std::string& path, mode_t mode);

/// The first line, without its line end, of every file the platform manages
/// on a node: a file that starts with it may be rewritten, any other is the
/// operator's and stays.
inline constexpr std::string_view kVerwaltet = "# MANAGED BY MARLOX - DO NOT EDIT";

/// What the names of temporary files beside a replaced file begin with,
/// after the file's own name (see `TempName`).
inline constexpr std::string_view kTempSuffix = ".marlox-neu";

}  // namespace marlox::files
