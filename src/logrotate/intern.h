// What the files of the cleanup share with their tests and no caller needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileutil/fileutil.h"
#include "logrotate/logrotate.h"

namespace marlox::logrotate::detail {

/// The roots trimmed, without trailing "/", absolute only, de-duplicated, sorted.
std::vector<std::string> entdoppelt(const std::vector<std::string>& wurzeln);

/// The WildFly step; `config` is normalised.
void wildflyAufraeumen(Bericht& b, const Config& config, const Pfade& pfade);
/// The orphan step; `config` is normalised. A domain log root that is not
/// absolute, or is "/" once cleaned, is refused with one line.
void verwaisteAufraeumen(Bericht& b, const Config& config, const Pfade& pfade);
/// The pruning step: in `zustand`/staging and then `zustand`/rollback, every
/// subdirectory (by its own type) but the `behalten` whose names sort last
/// goes to the removal step; files and links there stay. A directory that
/// cannot be listed is passed over without a line.
void staendeBeschneiden(Bericht& b, const std::string& zustand, int behalten);

/// Judges the candidate `name` of `eltern` (reported as `pfad`) against the
/// cut-off and removes it when it is orphaned. `link` tells that the entry is
/// a symbolic link to a directory: it is judged by what it points to and
/// removed as a link.
void verwaistesVerzeichnis(const fileutil::Dir& eltern, const std::string& name,
                           const std::string& pfad, bool link, Zeit grenze, Bericht& b);

/// File-name pattern matching ("*", "?", "[...]" with "^" and "\"); an error
/// for a malformed pattern, also where the name no longer matters.
[[nodiscard]] Expected<bool> passt(std::string_view muster, std::string_view name);

/// Nested directory parts with pattern characters that a pattern may have.
inline constexpr int kGlobTiefe = 10000;

/// Expands a file-name pattern; directories that cannot be read are passed
/// over; a malformed pattern is an error, as is one with more than
/// kGlobTiefe nested parts, counted from `tiefe` on.
[[nodiscard]] Expected<std::vector<std::string>> glob(const std::string& muster, int tiefe = 0);

bool wildflyName(const std::string& name);
bool domainlogName(const std::string& name);

}  // namespace marlox::logrotate::detail
