// File operations with the tool's error texts ("open /etc/fstab: permission
// denied"). Directory listing and tree removal live in fileutil/fileutil.h.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlox::files {

/// The whole content of a file.
[[nodiscard]] Expected<std::string> ReadFile(const std::string& path);

/// Writes `data`, replacing any earlier content: creates the file with `mode`
/// (the umask applies) or truncates an existing one, which keeps its mode and owner.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

/// Replaces a system file through a temporary file beside it (path +
/// ".marlox-neu"): written with exactly `mode` (whatever the umask or an
/// earlier file of that name had), flushed to disk, renamed over `path`, and
/// the directory flushed, so that a power cut after the call leaves the new
/// file and not the old one. On a failure before the rename the temporary
/// file is removed and `path` is untouched.
///
/// The error says which step failed, as the node steps report it: "<path>
/// ließ sich nicht ersetzen: %w" when the rename failed, "<path>.marlox-neu
/// ließ sich nicht schreiben: %w" when the temporary file did; its cause is
/// the system call's own error. A directory that cannot be flushed after
/// the rename is "<path> ließ sich nicht ersetzen: %w" as well, with the new
/// file in place.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

/// The permission bits of the file at `path` (links followed), or
/// `fallback` when there is none: a file replaced keeps the mode it has.
mode_t ModeOr(const std::string& path, mode_t fallback);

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

/// Suffix of the temporary file that `ReplaceFile` writes.
inline constexpr std::string_view kTempSuffix = ".marlox-neu";

}  // namespace marlox::files
