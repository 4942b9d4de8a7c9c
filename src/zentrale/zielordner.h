// Where `panel cert` may write the panel's key: nowhere a user other than
// root and the caller can change. Such a user could plant a link there that
// makes root replace the file it points to, or a file of their own that
// receives the private key.
//
// The rule, for each directory written into (the output directory, and the
// directory of a link's target) and every directory above it, as the path
// is resolved element by element (links followed): a directory that a user
// other than root and the caller owns, or that group or others may write,
// refuses. Above the directory written into, a sticky one is fine (as /tmp
// is: nobody can remove or rename what root made in it); a link in it must
// then be root's or the caller's. Inside a directory that only root and the
// caller can change, links and owners keep the writing's own rules.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlox::zentrale {

/// Checks the output directory `dir` and the files `namen` in it by the rule
/// above, for the user `aufrufer`. A part of the path that is not there yet
/// is not judged, nor anything the writing itself refuses (a file where a
/// directory is wanted, a name that is a directory): so the check is made
/// before connecting and again after the directories are made. The value is
/// the real path of the topmost directory still to be made (one that the
/// path names itself, not a link's target), or "". The
/// error names the first such directory from the top: "<dir> kann von
/// anderen Benutzern verändert werden; panel cert schreibt dort nicht."
[[nodiscard]] Expected<std::string> ZielordnerPruefen(const std::string& dir,
                                                      std::span<const std::string_view> namen,
                                                      uid_t aufrufer);

}  // namespace marlox::zentrale
