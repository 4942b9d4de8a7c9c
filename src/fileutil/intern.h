// What the tree removal shares with its tests and no caller needs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace marlox::fileutil::detail {

/// Removes everything inside the directory `top`, which was opened as
/// `path` (for messages), and closes it; the directory itself stays. Goes on
/// past failures and returns the first, but stops where the way back up no
/// longer leads to the directory it came from (a level moved out of the
/// tree meanwhile). Holds one descriptor of the tree at any depth.
/// `abgestiegen`, when given, is called after each step down with the new
/// depth (1 for a directory inside `top`).
Status removeContent(Fd top, const std::string& path,
                     const std::function<void(std::size_t tiefe)>& abgestiegen = {});

}  // namespace marlox::fileutil::detail
