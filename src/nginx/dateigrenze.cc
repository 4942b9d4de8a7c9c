#include <chrono>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "nginx/nginx.h"
#include "plan/plan.h"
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

plan::Plan DateigrenzePlanen(const Pfade& p) {
  plan::Plan plan;
  const std::string datei = DropinDatei(p);
  // A drop-in that cannot be read counts as different: the step's own file,
  // written anew whole (a directory in its place is refused by the write).
  const Expected<std::optional<std::string>> gelesen = plan::Lesen(datei);
  const std::optional<std::string> alt = gelesen ? *gelesen : std::nullopt;
  const std::string inhalt = DateigrenzeInhalt();
  if (alt == inhalt) {
    plan.Zeile(datei + " steht bereits richtig.");
    if (shell::NeedsDaemonReload("nginx")) {
      // An earlier run wrote the drop-in and ended before systemd read it: a
      // restart now would still start nginx with the old limit.
      plan.Zeile("systemd hat die geänderte Unit noch nicht geladen.");
      plan.Systemd({"daemon-reload"}, 30s).fehler = "systemctl daemon-reload ist fehlgeschlagen";
    }
  } else {
    // Whole or not at all: a drop-in cut off by a kill or a full disk would
    // be what systemd loads at the next reload.
    plan::Aktion& dropin = plan.Schreiben(datei, inhalt, alt, 0644);
    dropin.verzeichnis = p.dropin_verzeichnis;
    dropin.fehler = datei + " ließ sich nicht schreiben: ";
    dropin.zeile = datei + " geschrieben (LimitNOFILE=" + std::to_string(kZielgrenze) + ").";
    plan.Systemd({"daemon-reload"}, 30s).fehler = "systemctl daemon-reload ist fehlgeschlagen";
  }

  if (!Laeuft()) {
    plan.Zeile("nginx läuft nicht; die Grenze gilt ab dem nächsten Start.");
    return plan;
  }
  // A master started before the drop-in existed keeps its old limit until restarted.
  const std::int64_t grenze = LaufendeDateigrenze(p);
  if (grenze >= kZielgrenze) {
    plan.Zeile("Der laufende nginx hat die Grenze bereits (" + std::to_string(grenze) + ").");
    return plan;
  }
  plan::Aktion& neustart = plan.Systemd({"restart", "nginx"}, 60s);
  neustart.fehler = "nginx ließ sich nicht neu starten";
  neustart.zeile_danach = [p] {
    return "nginx neu gestartet; Grenze jetzt " + std::to_string(LaufendeDateigrenze(p)) + ".";
  };
  return plan;
}

Report DateigrenzeSicherstellen(const Pfade& p, const Lauf& lauf) {
  return plan::Ausfuehren(DateigrenzePlanen(p), lauf);
}

}  // namespace marlox::nginx
