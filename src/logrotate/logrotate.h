// Log cleanup on a node: the retention file that the node agent leaves in
// /var/lib/marlox, and the run behind `marloxctl logs aufraeumen`, which
// removes what logrotate cannot rotate (WildFly's own rotated files, the log
// directories of deleted domains) and prunes old staging and rollback states,
// and behind `marloxctl logs vorschau`, the same run that removes nothing.
//
// The run deletes as root on production servers. It removes nothing but the
// matching, old enough files directly inside the WildFly log directory, the
// orphaned directories exactly two levels below the domain log root that hold
// only old domain logs, and the staging and rollback states beyond the last 20.
// Removal never follows a symbolic link (see fileutil).
//
// The caller hands the run its world: the paths and the clock (`Pfade`),
// what to do with what the rules find removable (`Entfernen`: remove it, or
// only note it), and where each report line goes as soon as it is known.
// Nothing of the run is read from globals.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lauf.h"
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

/// What a run does with each thing its rules have judged removable: the
/// cleanup removes it, the preview leaves it and only notes it. Handed to the
/// run as ninja hands its DiskInterface to the builder, so the rules exist
/// once and never ask which of the two they serve.
class Entfernen {
 public:
  virtual ~Entfernen() = default;
  /// True when nothing is removed; the report then says "würde".
  virtual bool Vorschau() const = 0;
  /// The WildFly file `name` of `d`, removed as a file (a directory that has
  /// taken its place stays).
  [[nodiscard]] virtual Status Datei(const fileutil::Dir& d, const std::string& name) = 0;
  /// The orphaned directory `name` of `eltern`, opened as `d` and judged by
  /// its entries `inhalt`: exactly those entries go, then the directory, so
  /// anything put there since keeps it. With `link`, `name` is a symbolic
  /// link to the judged directory and only the link goes.
  [[nodiscard]] virtual Status Verzeichnis(const fileutil::Dir& eltern, const std::string& name,
                                           const fileutil::Dir& d,
                                           const std::vector<fileutil::Entry>& inhalt,
                                           bool link) = 0;
  /// The state directory `name` of `d` with all its content; a link or a
  /// file there stays. Failures are not reported.
  virtual void Stand(const fileutil::Dir& d, const std::string& name) = 0;
};

/// Removes (`logs aufraeumen`).
class Wegnehmen final : public Entfernen {
 public:
  bool Vorschau() const override { return false; }
  [[nodiscard]] Status Datei(const fileutil::Dir& d, const std::string& name) override;
  [[nodiscard]] Status Verzeichnis(const fileutil::Dir& eltern, const std::string& name,
                                   const fileutil::Dir& d,
                                   const std::vector<fileutil::Entry>& inhalt, bool link) override;
  void Stand(const fileutil::Dir& d, const std::string& name) override;
};

/// Removes, renames, truncates and creates nothing (`logs vorschau`). The
/// rules then judge every entry as it stands before the run; only where the
/// steps overlap (a domain log root with the WildFly directory or the states
/// two levels below it) does the cleanup, which sees its own earlier
/// removals, judge otherwise.
class NurVermerken final : public Entfernen {
 public:
  bool Vorschau() const override { return true; }
  [[nodiscard]] Status Datei(const fileutil::Dir&, const std::string&) override { return {}; }
  [[nodiscard]] Status Verzeichnis(const fileutil::Dir&, const std::string&, const fileutil::Dir&,
                                   const std::vector<fileutil::Entry>&, bool) override {
    return {};
  }
  void Stand(const fileutil::Dir&, const std::string&) override {}
};

/// The report of one run. Each line goes to its destination as soon as it
/// is known; only the counts are kept, so memory does not grow with the
/// number of lines. Its wording follows the run's removal step: "entfernt"
/// for the cleanup, "würde entfernt" for the preview.
class Bericht {
 public:
  /// Receives one report line, without its line break.
  using Ziel = std::function<void(std::string_view zeile)>;

  Bericht(Entfernen& entfernen, Ziel ziel) : entfernen_(entfernen), ziel_(std::move(ziel)) {}

  /// The removal step of this run: what the rules hand what they judged removable.
  Entfernen& Entfernung() const { return entfernen_; }
  bool Vorschau() const { return entfernen_.Vorschau(); }

  void sagen(std::string_view zeile) const { ziel_(zeile); }
  /// Records one removal of `pfad` with `groesse` bytes: "  entfernt: <pfad>
  /// (<size>)", in the preview "  würde entfernt: ...".
  void weg(const std::string& pfad, std::int64_t groesse);
  /// Records one pruned state: nothing in the cleanup, "  würde beschnitten:
  /// <pfad>" in the preview.
  void Beschnitten(const std::string& pfad) const;
  /// The summary line: "Zusammen: N Datei(en), X frei geworden." (preview:
  /// "... X würden frei werden.").
  std::string Schluss() const;

  std::int64_t Anzahl() const { return anzahl_; }  ///< removals; a directory counts once
  std::int64_t Bytes() const { return bytes_; }    ///< bytes freed, as recorded with each

 private:
  Entfernen& entfernen_;
  Ziel ziel_;
  std::int64_t anzahl_ = 0;
  std::int64_t bytes_ = 0;
};

/// Runs the cleanup in the world `pfade` with the retention settings
/// `config` (normalised here): the WildFly step, the orphan step, the
/// pruning of states. Every line and at the end the summary go to `ziel` as
/// they are known; what the rules judge removable goes to `entfernen`.
/// The cleanup's pruning, which may take long, is shown through `lauf`'s
/// fortschritt while it runs (the cleanup keeps the signals' default
/// behaviour: its `lauf` has no signal). Returns the report with its counts.
Bericht Aufraeumen(const Pfade& pfade, const Config& config, Entfernen& entfernen,
                   Bericht::Ziel ziel, const Lauf& lauf = {});

/// A byte count as "1023 B", "1.5 KiB", "1.0 MiB" or "2.3 GiB".
std::string menschlich(std::int64_t n);

/// True when a status query of `pfad` (following links) succeeds.
bool existiert(const std::string& pfad);

}  // namespace marlox::logrotate
