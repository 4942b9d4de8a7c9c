// File operations with the tool's error texts ("open /etc/fstab: permission
// denied"). Directory listing and tree removal live in base/baum.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace marlox::files {

/// The whole content of a file.
Expected<std::string> ReadFile(const std::string& path);

/// Writes `data`, replacing any earlier content: creates the file with `mode`
/// (the umask applies) or truncates an existing one, which keeps its mode and owner.
Err WriteFile(const std::string& path, std::string_view data, mode_t mode);

/// Replaces a system file through a temporary file beside it (path +
/// ".marlox-neu"): written with exactly `mode` (whatever the umask or an
/// earlier file of that name had), flushed to disk, renamed over `path`. On
/// any failure the temporary file is removed and `path` is untouched.
Err ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

/// Creates a directory with its missing parents, each with `mode`; an existing
/// directory is fine, an existing non-directory is an error.
Err MkdirAll(const std::string& path, mode_t mode);

/// Suffix of the temporary file that `ReplaceFile` writes.
inline constexpr std::string_view kTempSuffix = ".marlox-neu";

}  // namespace marlox::files
