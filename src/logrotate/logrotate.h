// Log cleanup on a node: the retention file that the node agent leaves in
// /var/lib/marlox, and the run behind `marloxctl logs aufraeumen`, which
// removes what logrotate cannot rotate (WildFly's own rotated files, the log
// directories of deleted domains) and prunes old staging and rollback states.
//
// The run deletes as root on production servers. It removes nothing but the
// matching, old enough files directly inside the WildFly log directory, the
// orphaned directories exactly two levels below the domain log root that hold
// only old domain logs, and the staging and rollback states beyond the last 20.
// Removal never follows a symbolic link (see fileutil).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileutil/fileutil.h"

namespace marlox::logrotate {

using Zeit = std::chrono::system_clock::time_point;

/// The fixed paths and the clock of the cleanup, handed to every operation
/// that needs them; the initial values are the real ones, tests make their own.
struct Pfade {
  std::string ablage = "/var/lib/marlox/protokolle.json";  ///< the retention file
  /// State directory with staging/ and rollback/; empty: no pruning.
  std::string zustand = "/var/lib/marlox";
  std::string wildfly = "/opt/wildfly/standalone/log";
  std::string standardwurzel = "/var/log/marlox/subscriptions";  ///< domain log root by default
  std::function<Zeit()> jetzt = [] { return std::chrono::system_clock::now(); };
};

inline constexpr std::int64_t kStandardKeepDays = 30;
inline constexpr std::int64_t kHoechstTage = 3650;
inline constexpr int kBehalteneStaende = 20;

/// The retention settings of the node, as set in the panel ("aufbewahrung").
struct Config {
  bool Enabled = false;       ///< carried; the cleanup does not consult it
  std::int64_t KeepDays = 0;  ///< age limit of orphaned domain log directories
  bool Compress = false;
  std::int64_t MaxMB = 0;
  std::int64_t JournalKeepDays = 0;
  std::int64_t WildflyKeepDays = 0;  ///< 0 switches the WildFly cleanup off
  std::vector<std::string> Wurzeln;
  std::string LogWurzel;  ///< empty: the default domain log root

  /// A copy with every value brought into its range (day counts 1..3650 or
  /// 0..3650, sizes not negative, roots cleaned); this record stays as it is.
  Config Normalisiert() const;
  /// The domain log root to use: `LogWurzel` unchanged, or `standard` (the
  /// default root of the caller's `Pfade`).
  std::string Protokollwurzel(std::string_view standard) const;
};

/// The whole retention file.
struct Ablage {
  std::string Marker;   ///< "_", carried
  std::string Hinweis;  ///< "hinweis", carried
  logrotate::Config Config;
  /// Domain log directories still in use; entries trimmed of white space.
  std::vector<std::string> Verzeichnisse;
};

/// Reads and decodes the retention file. Keys match the record's fields
/// exactly or else without regard to letter case, unknown keys are ignored, a
/// later key wins, null leaves a field as it is; a value of the wrong kind
/// (also a fraction, an exponent or an integer beyond 64 bits) is an error.
/// On error the record must not be used.
[[nodiscard]] Expected<Ablage> AblageLesen(const std::string& path);

/// The report of one cleanup run.
struct Bericht {
  std::vector<std::string> Zeilen;
  std::int64_t Anzahl = 0;  ///< removals; a removed directory counts once
  std::int64_t Bytes = 0;   ///< bytes freed, as recorded with each removal

  void sagen(std::string zeile);
  /// Records one removal of `pfad` with `groesse` bytes.
  void weg(const std::string& pfad, std::int64_t groesse);
  /// Every line, then the summary line.
  std::string Text() const;
};

/// Runs the cleanup in the world `pfade` (the state directory may be empty:
/// no pruning) with the retention settings `config`, normalised here.
Bericht Aufraeumen(const Pfade& pfade, const Config& config);

/// A byte count as "1023 B", "1.5 KiB", "1.0 MiB" or "2.3 GiB".
std::string menschlich(std::int64_t n);

/// True when a status query of `pfad` (following links) succeeds.
bool existiert(const std::string& pfad);

namespace detail {

/// The roots trimmed, without trailing "/", absolute only, de-duplicated, sorted.
std::vector<std::string> entdoppelt(const std::vector<std::string>& wurzeln);

/// The WildFly step; `config` is normalised.
void wildflyAufraeumen(Bericht& b, const Config& config, const Pfade& pfade);
/// The orphan step; `config` is normalised. A domain log root that is not
/// absolute, or is "/" once cleaned, is refused with one line.
void verwaisteAufraeumen(Bericht& b, const Config& config, const Pfade& pfade);

/// Judges the candidate `name` of `eltern` (reported as `pfad`) against the
/// cut-off and removes it when it is orphaned. `link` tells that the entry is
/// a symbolic link to a directory: it is judged by what it points to and
/// removed as a link.
void verwaistesVerzeichnis(const fileutil::Dir& eltern, const std::string& name,
                           const std::string& pfad, bool link, Zeit grenze, Bericht& b);

/// File-name pattern matching ("*", "?", "[...]" with "^" and "\"); an error
/// for a malformed pattern, also where the name no longer matters.
[[nodiscard]] Expected<bool> Passt(std::string_view muster, std::string_view name);

/// Nested directory parts with pattern characters that a pattern may have.
inline constexpr int kGlobTiefe = 10000;

/// Expands a file-name pattern; directories that cannot be read are passed
/// over; a malformed pattern is an error, as is one with more than
/// kGlobTiefe nested parts, counted from `tiefe` on.
[[nodiscard]] Expected<std::vector<std::string>> Glob(const std::string& muster, int tiefe = 0);

bool wildflyName(const std::string& name);
bool domainlogName(const std::string& name);

}  // namespace detail

}  // namespace marlox::logrotate
