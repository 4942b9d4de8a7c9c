#include "swap/swap.h"

#include <sys/statvfs.h>

#include <chrono>
#include <limits>

#include "base/files.h"
#include "base/text.h"
#include "shell/shell.h"
#include "swap/intern.h"

namespace marlox::swap {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

/// `s`, or "unbekannt" when it is empty.
std::string fallsLeer(std::string_view s) { return s.empty() ? "unbekannt" : std::string(s); }

/// What the run does after a signal to a file it made or took for its own
/// before the swap is on: removed, and the operator told so. A plain
/// failure removes it without the line.
plan::Aktion entfernt(const std::string& swapdatei) {
  plan::Aktion zeile = plan::Zeile(swapdatei + " wurde wieder entfernt.");
  zeile.nur_nach_signal = true;
  return zeile;
}

/// The undo for a leftover the step judged its own: it removes that very
/// file, never one another hand has put under the name since.
plan::Aktionen zuruecknehmen(const Pfade& p, const detail::Fund& f) {
  plan::Aktion weg = plan::Entfernen(p.swapdatei);
  weg.still = true;
  weg.identitaet = std::pair{f.dev, f.ino};
  return {std::move(weg), entfernt(p.swapdatei)};
}

/// The rest of an allocation goes before the step judges the node afresh.
void anlageEntfernen(plan::Plan& plan, const Pfade& p, const detail::Fund& f) {
  if (f.art != detail::Vorfund::kAnlage) return;
  plan.Zeile(p.swapdatei + " ist der Rest einer abgebrochenen Anlage und wird entfernt.");
  plan::Aktion& weg = plan.Entfernen(p.swapdatei);
  weg.identitaet = std::pair{f.dev, f.ino};
  weg.fehler = p.swapdatei + " ließ sich nicht entfernen: ";
  weg.aufruf = "remove";
}

/// The free bytes for the swap file: what the file system has, and the
/// blocks of a leftover the run removes first.
std::int64_t freiFuer(const Pfade& p, const detail::Fund& f) {
  const std::int64_t frei = p.frei(p.wurzel);
  if (f.art != detail::Vorfund::kAnlage || f.belegt <= 0) return frei;
  return frei > kInt64Max - f.belegt ? kInt64Max : frei + f.belegt;
}

/// The new file: created, allocated (fallocate, dd where that fails) and
/// formatted; until swapon has succeeded, a failure or the signal removes
/// it again.
void anlegen(plan::Plan& plan, const Pfade& p, std::int64_t groesse) {
  const std::string mib = std::to_string(groesse / kMiB);
  // Only if nothing is there yet: a second run at the same time fails here
  // instead of sharing the file. The executor's undo removes exactly it.
  plan::Aktion& neu = plan.Anlegen(p.swapdatei, groesse / kMiB);
  neu.fehler = p.swapdatei + " ließ sich nicht anlegen: ";
  neu.rueckgaengig = {entfernt(p.swapdatei)};

  // fallocate reserves the blocks without writing them; dd writes them all.
  plan::Aktion& fa =
      plan.Ausfuehren("fallocate", {"-l", std::to_string(groesse), p.swapdatei}, 300s);
  fa.fehler = "die Swapdatei ließ sich nicht anlegen";
  plan::Aktion dd = plan::Ausfuehren(
      "dd", {"if=/dev/zero", "of=" + p.swapdatei, "bs=1M", "count=" + mib, "status=none"}, 900s);
  dd.fehler = fa.fehler;
  dd.dann_zuruecknehmen = true;
  fa.ersatz = {std::move(dd)};

  plan::Aktion& mk = plan.Ausfuehren("mkswap", {p.swapdatei}, 60s);
  mk.ausgabe = plan::Ausgabe::kZeile;
  mk.fehler = "mkswap ist fehlgeschlagen";
  mk.dann_zuruecknehmen = true;
}

}  // namespace

std::int64_t MeminfoWert(std::string_view content, std::string_view key) {
  for (std::string_view line : text::ScanLines(content).lines) {
    if (!line.starts_with(key) || line.size() == key.size() || line[key.size()] != ':') continue;
    const auto felder = text::Fields(line.substr(key.size() + 1));
    if (felder.empty()) return 0;
    const std::optional<std::int64_t> kb = text::ParseDecimal(felder[0]);
    if (!kb) return 0;
    // Saturate instead of overflowing on a number no kernel reports.
    if (*kb > kInt64Max / 1024) return kInt64Max;
    if (*kb < std::numeric_limits<std::int64_t>::min() / 1024) {
      return std::numeric_limits<std::int64_t>::min();
    }
    return *kb * 1024;
  }
  return 0;
}

std::string FstabMitSwap(std::string_view content) {
  const std::string_view datei = text::Fields(kFstabZeile)[0];
  for (std::string_view line : text::Split(content, '\n')) {
    const auto felder = text::Fields(line);
    if (!felder.empty() && felder[0] == datei) return std::string(content);
  }
  std::string neu(content);
  if (!neu.empty() && neu.back() != '\n') neu.push_back('\n');
  neu.append(kFstabKommentar).append("\n").append(kFstabZeile).append("\n");
  return neu;
}

std::int64_t Groesse(std::int64_t total, std::int64_t frei) {
  std::int64_t q = total / 4;
  if (q < kMindestgroesse) q = kMindestgroesse;
  if (q > kHoechstgroesse) q = kHoechstgroesse;
  const std::int64_t groesse = q / kMiB * kMiB;
  return frei < 4 * groesse ? 0 : groesse;
}

std::string SysctlInhalt() {
  return std::string(files::kVerwaltet) +
         "\n# Swap faengt Lastspitzen ab; im Normalbetrieb bleibt der Speicher im RAM.\n"
         "vm.swappiness = " +
         std::to_string(kSwappiness) + "\n";
}

std::int64_t FreierPlatz(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  const auto block = static_cast<std::uint64_t>(st.f_frsize);
  const auto bloecke = static_cast<std::uint64_t>(st.f_bavail);
  if (block != 0 && bloecke > static_cast<std::uint64_t>(kInt64Max) / block) return kInt64Max;
  return static_cast<std::int64_t>(bloecke * block);
}

plan::Plan Planen(const Pfade& p) {
  plan::Plan plan;
  const Expected<std::string> meminfo = files::ReadFile(p.meminfo);
  if (!meminfo) {
    plan.Scheitern(Error::Wrap(p.meminfo + " ließ sich nicht lesen: ", meminfo.error()));
    return plan;
  }

  const std::int64_t swap = MeminfoWert(*meminfo, "SwapTotal");
  if (swap > 0) {
    const std::string zeile = "Swap ist bereits eingerichtet (" + std::to_string(swap / kMiB) +
                              " MiB). Es wurde nichts verändert.";
    // Swap of another kind: the node does not need the step.
    if (!detail::imGebrauch(p)) {
      plan.NichtAnwendbar(zeile);
      return plan;
    }
    // Swap on the step's own file: a run killed after swapon may have left
    // the fstab entry, the drop-in or the swappiness undone.
    detail::abschliessen(plan, p);
    if (plan.aktionen.empty() && plan.fehler.ok()) plan.Zeile(zeile);
    return plan;
  }

  const shell::Result virt = shell::Run(10s, "systemd-detect-virt", {"--container"});
  if (virt.OK()) {
    plan.NichtAnwendbar("Der Node läuft in einem Container (" +
                        std::string(text::TrimSpace(virt.Stdout)) +
                        "). Swap richtet dort der Wirt ein. Es wurde nichts verändert.");
    return plan;
  }

  const std::int64_t memtotal = MeminfoWert(*meminfo, "MemTotal");
  const Expected<detail::Fstab> fstab = detail::fstabLesen(p.fstab);
  const detail::Fund fund = detail::vorfinden(p, memtotal, fstab ? &fstab->inhalt : nullptr);
  switch (fund.art) {
    case detail::Vorfund::kNichts:
    case detail::Vorfund::kAnlage:
      break;
    case detail::Vorfund::kFremd:
      // A file that is there but not enabled was most likely switched off on purpose.
      plan.NichtAnwendbar(
          p.swapdatei +
          " liegt bereits da, ist aber nicht eingehängt. Das war vermutlich eine bewusste "
          "Entscheidung; die Datei bleibt unberührt.");
      return plan;
    case detail::Vorfund::kLauf:
      // Judged so only with /etc/fstab read: it lacks the entry.
      plan.Zeile(p.swapdatei + " ist der Rest eines abgebrochenen Laufs und wird eingehängt.")
          .rueckgaengig = zuruecknehmen(p, fund);
      detail::einhaengen(plan, p, fund.groesse / kMiB, *fstab);
      return plan;
  }

  // Other file systems (btrfs above all) need special care for swap files.
  const shell::Result mnt = shell::Run(10s, "findmnt", {"-no", "FSTYPE", "-T", p.wurzel});
  const std::string_view typ = text::TrimSpace(mnt.Stdout);
  if (typ != "ext4" && typ != "ext3" && typ != "xfs") {
    anlageEntfernen(plan, p, fund);
    plan.NichtAnwendbar("Das Dateisystem unter " + p.wurzel + " ist " + fallsLeer(typ) +
                        ". Marlox legt eine Swapdatei nur auf ext4 und xfs an. Es wurde nichts "
                        "verändert.");
    return plan;
  }

  const std::int64_t frei = freiFuer(p, fund);
  const std::int64_t groesse = Groesse(memtotal, frei);
  if (groesse == 0) {
    anlageEntfernen(plan, p, fund);
    plan.NichtAnwendbar("Unter " + p.wurzel + " sind nur " + std::to_string(frei / kMiB) +
                        " MiB frei; eine Swapdatei würde den Platz zu knapp machen. Es wurde "
                        "nichts verändert.");
    return plan;
  }
  // The entry is written once the swap is on: an fstab the step cannot
  // read stops it before it changes anything.
  if (!fstab) {
    plan.Scheitern(fstab.error());
    return plan;
  }
  anlageEntfernen(plan, p, fund);
  anlegen(plan, p, groesse);
  detail::einhaengen(plan, p, groesse / kMiB, *fstab);
  return plan;
}

Report Sicherstellen(const Pfade& p, const Lauf& lauf) { return plan::Ausfuehren(Planen(p), lauf); }

}  // namespace marlox::swap
