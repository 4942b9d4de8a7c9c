/*
 * Raises the open-file limit of nginx through a systemd drop-in and restarts nginx when its
 * running master is still below the target. DateigrenzeSicherstellen first settles the file, then
 * has systemd reload its units, and only then asks Laeuft and LaufendeDateigrenze whether a
 * restart is needed. That order matters, because a restart uses the unit as systemd last loaded
 * it. The state is read afresh from the file, systemctl and the limits file on each run, so a run
 * that ended early can be repeated.
 */
#include <chrono>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "nginx/nginx.h"
#include "shell/shell.h"
#include "shell/unit.h"

namespace marlox::nginx {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kZeile = "Max open files";

/// systemd reports a process number; anything else must not become a path.
bool prozessnummer(std::string_view s) {
  // The loop alone would accept an empty string, which is what remains when systemctl prints
  // nothing.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string DropinDatei(const Pfade& p) { return paths::Join({p.dropin_verzeichnis, kDropinName}); }

std::string DateigrenzeInhalt() {
  return std::string(files::kVerwaltet) +
         "\n# Je Domain zwei Protokolldateien; der Masterprozess oeffnet sie bei\n"
         "# jedem Reload. Mit der Vorgabe 1024 bricht er ab rund 400 Domains ab.\n"
         "[Service]\n"
         "LimitNOFILE=" +
         std::to_string(kZielgrenze) + "\n";
}

std::int64_t WeicheGrenzeAus(std::string_view content) {
  for (std::string_view line : text::Split(content, '\n')) {
    if (!line.starts_with(kZeile)) continue;
    // The first field after the label is the soft limit: "Max open files  1024  524288  files"
    // gives 1024, and the hard limit 524288 is ignored.
    const auto felder = text::Fields(line.substr(kZeile.size()));
    if (felder.empty()) return 0;
    // Mapped to the target itself, so that the comparison with kZielgrenze passes and no restart
    // follows.
    if (felder[0] == "unlimited") return kZielgrenze;
    return text::ParseDecimal(felder[0]).value_or(0);
  }
  return 0;
}

bool Laeuft() {
  const shell::Result r = shell::Run(10s, "systemctl", {"is-active", "nginx"});
  // Only the printed state counts, not the exit status, so "activating" or no output at all means
  // not running.
  return text::TrimSpace(r.Stdout) == "active";
}

std::int64_t LaufendeDateigrenze(const Pfade& p) {
  const shell::Result r =
      shell::Run(10s, "systemctl", {"show", "nginx", "-p", "MainPID", "--value"});
  const std::string_view pid = text::TrimSpace(r.Stdout);
  // systemd reports 0 when the unit has no main process.
  if (pid == "0" || !prozessnummer(pid)) return 0;
  const Expected<std::string> limits = files::ReadFile(paths::Join({p.proc, pid, "limits"}));
  if (!limits) return 0;
  return WeicheGrenzeAus(*limits);
}

Report DateigrenzeSicherstellen(const Pfade& p, const shell::Lauf& lauf) {
  const shell::Abbruch& abbruch = lauf.abbruch;
  Report r = lauf.Bericht();
  const std::string& verzeichnis = p.dropin_verzeichnis;
  const std::string datei = DropinDatei(p);
  const Expected<std::string> alt = files::ReadFile(datei);
  if (alt && *alt == DateigrenzeInhalt()) {
    r.Line(datei + " steht bereits richtig.");
    if (!abbruch.Da() && shell::NeedsDaemonReload("nginx")) {
      // An earlier run wrote the drop-in and ended before systemd read it: a
      // restart now would still start nginx with the old limit.
      r.Line("systemd hat die geänderte Unit noch nicht geladen.");
      if (!shell::Record(r, shell::Systemd(30s, {"daemon-reload"}, abbruch),
                         "systemctl daemon-reload ist fehlgeschlagen")) {
        return r;
      }
    }
  } else if (!abbruch.Da()) {
    if (Status e = files::MkdirAll(verzeichnis, 0755); !e.ok()) {
      r.error = Error::Wrap(verzeichnis + " ließ sich nicht anlegen: ", e.error());
      return r;
    }
    // Whole or not at all: a drop-in cut off by a kill or a full disk would
    // be what systemd loads at the next reload.
    const std::string inhalt = DateigrenzeInhalt();
    const files::Replacement dropin[] = {{datei, inhalt, 0644}};
    if (Status e = files::ReplaceWhole(dropin); !e.ok()) {
      r.error = Error::Wrap(datei + " ließ sich nicht schreiben: ", e.error());
      return r;
    }
    // Noted before the daemon-reload, so the report still says that the file was written when the
    // reload fails.
    r.Line(datei + " geschrieben (LimitNOFILE=" + std::to_string(kZielgrenze) + ").");
    if (!shell::Record(r, shell::Systemd(30s, {"daemon-reload"}, abbruch),
                       "systemctl daemon-reload ist fehlgeschlagen")) {
      return r;
    }
  }

  // The drop-in stays in place; the next run finds it right and continues from there.
  if (abbruch.Da()) return r;
  if (!Laeuft()) {
    r.Line("nginx läuft nicht; die Grenze gilt ab dem nächsten Start.");
    return r;
  }
  // A master started before the drop-in existed keeps its old limit until restarted.
  const std::int64_t grenze = LaufendeDateigrenze(p);
  // An unknown limit arrives here as 0, falls below the target and therefore leads to a restart.
  if (grenze >= kZielgrenze) {
    r.Line("Der laufende nginx hat die Grenze bereits (" + std::to_string(grenze) + ").");
    return r;
  }
  if (!shell::Record(r, shell::Systemd(60s, {"restart", "nginx"}, abbruch),
                     "nginx ließ sich nicht neu starten")) {
    return r;
  }
  r.Line("nginx neu gestartet; Grenze jetzt " + std::to_string(LaufendeDateigrenze(p)) + ".");
  return r;
}

}  // namespace marlox::nginx
