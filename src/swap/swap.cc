#include "swap/swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "shell/shell.h"
#include "swap/intern.h"

namespace marlox::swap {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

/// Creates the swap file only if nothing is there yet: a second run at the
/// same time fails here instead of sharing the file. Mode 0600 from the
/// start, because swap holds the memory of every process.
Status exklusivAnlegen(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Error::Sys("open", path, errno);
  return Status::Ok();
}

/// Puts the node back as it was before the file was created. After a
/// signal the report says so: the operator sees the undo.
Report zurueck(Report r, const std::string& swapdatei, std::string fehler,
               const shell::Lauf& lauf) {
  ::unlink(swapdatei.c_str());
  if (lauf.abbruch.Da()) {
    if (!r.text.empty() && r.text.back() != '\n') r.Append("\n");
    r.Line(swapdatei + " wurde wieder entfernt.");
  }
  r.error = Error(std::move(fehler));
  return r;
}

/// `s`, or "unbekannt" when it is empty.
std::string fallsLeer(std::string_view s) { return s.empty() ? "unbekannt" : std::string(s); }

/// swapon, and from there on the rest of the step: a failure before the
/// swap is on removes the file again, nothing after it is undone.
Report einhaengen(Report r, const Pfade& p, const shell::Lauf& lauf, const std::string& mib) {
  const shell::Result on = shell::Run(60s, "swapon", {p.swapdatei}, lauf.abbruch);
  r.Append(on.Output());
  // An interrupted swapon may have switched the swap on before it ended:
  // the kernel's list says whether the file is in use.
  if (!on.OK() && !(on.Abgebrochen && detail::imGebrauch(p))) {
    return zurueck(std::move(r), p.swapdatei, "swapon ist fehlgeschlagen", lauf);
  }
  r.Line(p.swapdatei + " eingehängt (" + mib + " MiB).");
  // From here on the swap is in use; a failure leaves it enabled.
  detail::fertigstellen(r, p, lauf);
  return r;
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

Report Sicherstellen(const Pfade& p, const shell::Lauf& lauf) {
  const Expected<std::string> meminfo = files::ReadFile(p.meminfo);
  if (!meminfo) return {"", Error::Wrap(p.meminfo + " ließ sich nicht lesen: ", meminfo.error())};

  Report r = lauf.Bericht();
  const std::int64_t swap = MeminfoWert(*meminfo, "SwapTotal");
  if (swap > 0) {
    // Swap on the step's own file: a run killed after swapon may have left
    // the fstab entry, the drop-in or the swappiness undone.
    if (detail::imGebrauch(p) && detail::abschliessen(r, p, lauf)) return r;
    r.Line("Swap ist bereits eingerichtet (" + std::to_string(swap / kMiB) +
           " MiB). Es wurde nichts verändert.");
    return r;
  }

  const shell::Result virt = shell::Run(10s, "systemd-detect-virt", {"--container"}, lauf.abbruch);
  // An interrupted look answers nothing: the step stops before it judges.
  if (lauf.abbruch.Da()) return r;
  if (virt.OK()) {
    r.Line("Der Node läuft in einem Container (" + std::string(text::TrimSpace(virt.Stdout)) +
           "). Swap richtet dort der Wirt ein. Es wurde nichts verändert.");
    return r;
  }

  const std::int64_t memtotal = MeminfoWert(*meminfo, "MemTotal");
  switch (detail::vorfinden(p, memtotal)) {
    case detail::Vorfund::kNichts:
      break;
    case detail::Vorfund::kFremd:
      // A file that is there but not enabled was most likely switched off on purpose.
      r.Line(p.swapdatei +
             " liegt bereits da, ist aber nicht eingehängt. Das war vermutlich eine bewusste "
             "Entscheidung; die Datei bleibt unberührt.");
      return r;
    case detail::Vorfund::kAnlage:
      if (lauf.abbruch.Da()) return r;
      r.Line(p.swapdatei + " ist der Rest einer abgebrochenen Anlage und wird entfernt.");
      if (::unlink(p.swapdatei.c_str()) != 0 && errno != ENOENT) {
        r.error = Error::Wrap(p.swapdatei + " ließ sich nicht entfernen: ",
                              Error::Sys("remove", p.swapdatei, errno));
        return r;
      }
      break;
    case detail::Vorfund::kLauf: {
      if (lauf.abbruch.Da()) return r;
      r.Line(p.swapdatei + " ist der Rest eines abgebrochenen Laufs und wird eingehängt.");
      struct stat st;
      const std::int64_t groesse = ::stat(p.swapdatei.c_str(), &st) == 0 ? st.st_size : 0;
      return einhaengen(std::move(r), p, lauf, std::to_string(groesse / kMiB));
    }
  }

  // Other file systems (btrfs above all) need special care for swap files.
  const shell::Result mnt =
      shell::Run(10s, "findmnt", {"-no", "FSTYPE", "-T", p.wurzel}, lauf.abbruch);
  if (lauf.abbruch.Da()) return r;
  const std::string_view typ = text::TrimSpace(mnt.Stdout);
  if (typ != "ext4" && typ != "ext3" && typ != "xfs") {
    r.Line("Das Dateisystem unter " + p.wurzel + " ist " + fallsLeer(typ) +
           ". Marlox legt eine Swapdatei nur auf ext4 und xfs an. Es wurde nichts verändert.");
    return r;
  }

  const std::int64_t frei = p.frei(p.wurzel);
  const std::int64_t groesse = Groesse(memtotal, frei);
  if (groesse == 0) {
    r.Line("Unter " + p.wurzel + " sind nur " + std::to_string(frei / kMiB) +
           " MiB frei; eine Swapdatei würde den Platz zu knapp machen. Es wurde nichts verändert.");
    return r;
  }
  const std::string mib = std::to_string(groesse / kMiB);

  if (lauf.abbruch.Da()) {
    r.error = Error("abgebrochen");
    return r;
  }
  if (Status e = exklusivAnlegen(p.swapdatei); !e.ok()) {
    r.error = Error::Wrap(p.swapdatei + " ließ sich nicht anlegen: ", e.error());
    return r;
  }
  // fallocate reserves the blocks without writing them; dd writes them all.
  const shell::Result fa =
      shell::Run(300s, "fallocate", {"-l", std::to_string(groesse), p.swapdatei}, lauf.abbruch);
  r.Append(fa.Output());
  if (!fa.OK() && !lauf.abbruch.Da()) {
    const shell::Result dd = shell::Run(
        900s, "dd", {"if=/dev/zero", "of=" + p.swapdatei, "bs=1M", "count=" + mib, "status=none"},
        lauf.abbruch);
    r.Append(dd.Output());
    if (!dd.OK()) {
      return zurueck(std::move(r), p.swapdatei, "die Swapdatei ließ sich nicht anlegen", lauf);
    }
  } else if (!fa.OK() || lauf.abbruch.Da()) {
    return zurueck(std::move(r), p.swapdatei, "die Swapdatei ließ sich nicht anlegen", lauf);
  }
  const shell::Result mk = shell::Run(60s, "mkswap", {p.swapdatei}, lauf.abbruch);
  r.Line(mk.Output());
  if (!mk.OK() || lauf.abbruch.Da()) {
    return zurueck(std::move(r), p.swapdatei, "mkswap ist fehlgeschlagen", lauf);
  }
  return einhaengen(std::move(r), p, lauf, mib);
}

}  // namespace marlox::swap
