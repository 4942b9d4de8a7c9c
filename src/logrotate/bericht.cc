// The report of a run, written line by line as it happens, and the two
// removal steps that a run is handed: removing, or only noting.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/text.h"
#include "logrotate/logrotate.h"

namespace marlox::logrotate {

using fileutil::Dir;
using fileutil::Entry;

void Bericht::weg(const std::string& pfad, std::int64_t groesse) {
  ++anzahl_;
  bytes_ += groesse;
  sagen(fmt::format("  {}: {} ({})", Vorschau() ? "würde entfernt" : "entfernt",
                    text::QuoteIfNeeded(pfad), menschlich(groesse)));
}

void Bericht::Beschnitten(const std::string& pfad) const {
  // The cleanup prunes silently; the preview names each state it would prune.
  if (Vorschau()) sagen("  würde beschnitten: " + text::QuoteIfNeeded(pfad));
}

std::string Bericht::Schluss() const {
  return fmt::format("Zusammen: {} Datei(en), {} {}.", anzahl_, menschlich(bytes_),
                     Vorschau() ? "würden frei werden" : "frei geworden");
}

std::string menschlich(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  if (n < 1073741824) return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576);
  return fmt::format("{:.1f} GiB", static_cast<double>(n) / 1073741824);
}

bool existiert(const std::string& pfad) {
  struct stat st;
  return pfad.find('\0') == pfad.npos && ::stat(pfad.c_str(), &st) == 0;
}

Status Wegnehmen::Datei(const Dir& d, const std::string& name) { return d.RemoveFile(name); }

Status Wegnehmen::Verzeichnis(const Dir& eltern, const std::string& name, const Dir& d,
                              const std::vector<Entry>& inhalt, bool link) {
  // What a link points to is not ours to remove; the link itself goes.
  if (link) return eltern.RemoveFile(name);
  // Exactly the judged files go, through the directory's own descriptor;
  // anything put there since keeps the directory.
  for (const Entry& e : inhalt) {
    if (Status err = d.RemoveFile(e.name); !err.ok()) return err;
  }
  return eltern.RemoveEmptyDir(name);
}

void Wegnehmen::Stand(const Dir& d, const std::string& name) {
  // A state swapped for a file or a link since the listing stays.
  (void)d.RemoveTree(name);
}

}  // namespace marlox::logrotate
