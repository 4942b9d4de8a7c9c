// What a run of the swap step finds of an earlier run that was interrupted
// or killed, and how it finishes the work: the file of an allocation that
// never became swap, a formatted file never enabled, swap without its fstab
// entry, drop-in or swappiness.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "swap/intern.h"

namespace marlox::swap {

bool HatSignatur(std::string_view content, std::size_t seite) {
  constexpr std::string_view kSignatur = "SWAPSPACE2";
  if (seite < kSignatur.size() || content.size() < seite) return false;
  return content.substr(seite - kSignatur.size(), kSignatur.size()) == kSignatur;
}

namespace detail {
namespace {

using namespace std::chrono_literals;

/// The first `n` bytes of a file (fewer when it is shorter), or "".
std::string anfang(const std::string& pfad, std::size_t n) {
  const Fd fd(::open(pfad.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return "";
  std::string s(n, '\0');
  std::size_t da = 0;
  while (da < n) {
    const ssize_t k = ::read(fd.get(), s.data() + da, n - da);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    da += static_cast<std::size_t>(k);
  }
  s.resize(da);
  return s;
}

bool hatEintrag(const std::string& fstab) {
  const Expected<std::string> inhalt = files::ReadFile(fstab);
  return inhalt && FstabMitSwap(*inhalt) == *inhalt;
}

}  // namespace

bool imGebrauch(const Pfade& p) {
  const Expected<std::string> swaps = files::ReadFile(p.swaps);
  if (!swaps) return false;
  for (std::string_view zeile : text::Split(*swaps, '\n')) {
    const auto felder = text::Fields(zeile);
    if (!felder.empty() && felder[0] == p.swapdatei) return true;
  }
  return false;
}

Vorfund vorfinden(const Pfade& p, std::int64_t memtotal) {
  // A name whose status cannot be queried (a dangling link among them) is
  // not there; the exclusive creation then refuses what it finds.
  struct stat st;
  if (::stat(p.swapdatei.c_str(), &st) != 0) return Vorfund::kNichts;
  if (::lstat(p.swapdatei.c_str(), &st) != 0) return Vorfund::kFremd;
  // The largest file the step ever allocates on this node: the size without
  // the free-space test (the file itself takes the space).
  const std::int64_t groesste = Groesse(memtotal, std::numeric_limits<std::int64_t>::max());
  const std::int64_t groesse = st.st_size;
  const bool eigen = S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
                     (groesse == 0 || (groesse % kMiB == 0 && groesse <= groesste));
  if (!eigen) return Vorfund::kFremd;
  const auto seite = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (!HatSignatur(anfang(p.swapdatei, seite), seite)) return Vorfund::kAnlage;
  // Formatted: switched off on purpose when /etc/fstab names it (or cannot
  // be read), the rest of a run killed before its end otherwise.
  const Expected<std::string> fstab = files::ReadFile(p.fstab);
  if (!fstab || FstabMitSwap(*fstab) == *fstab) return Vorfund::kFremd;
  return Vorfund::kLauf;
}

Status fstabErgaenzen(const std::string& fstab) {
  const Expected<std::string> alt = files::ReadFile(fstab);
  if (!alt) return Error::Wrap(fstab + " ließ sich nicht lesen: ", alt.error());
  const std::string neu = FstabMitSwap(*alt);
  if (neu == *alt) return Status::Ok();
  // The new fstab keeps the mode and owner of the one it replaces.
  return files::ReplaceFile({fstab, neu, 0644});
}

Status dropinSchreiben(const std::string& pfad) {
  const std::string inhalt = SysctlInhalt();
  const files::Replacement neu[] = {{pfad, inhalt, 0644}};
  if (Status e = files::ReplaceWhole(neu); !e.ok()) {
    return Error::Wrap(pfad + " ließ sich nicht schreiben: ", e.error());
  }
  return Status::Ok();
}

namespace {

/// sysctl -w with the step's value; its output as a line.
bool swappinessSetzen(Report& r, const shell::Lauf& lauf) {
  const shell::Result sc = shell::Run(
      10s, "sysctl", {"-w", "vm.swappiness=" + std::to_string(kSwappiness)}, lauf.abbruch);
  r.Line(sc.Output());
  if (!sc.OK()) r.error = Error("vm.swappiness ließ sich nicht setzen");
  return sc.OK();
}

bool abgebrochen(Report& r, const shell::Lauf& lauf) {
  if (!lauf.abbruch.Da()) return false;
  r.error = Error("abgebrochen");
  return true;
}

}  // namespace

void fertigstellen(Report& r, const Pfade& p, const shell::Lauf& lauf) {
  if (abgebrochen(r, lauf)) return;
  if (Status e = fstabErgaenzen(p.fstab); !e.ok()) {
    r.error = std::move(e);
    return;
  }
  r.Line(p.fstab + " ergänzt: " + std::string(kFstabZeile));
  if (abgebrochen(r, lauf)) return;
  if (Status e = dropinSchreiben(p.sysctl); !e.ok()) {
    r.error = std::move(e);
    return;
  }
  if (abgebrochen(r, lauf)) return;
  swappinessSetzen(r, lauf);
}

bool abschliessen(Report& r, const Pfade& p, const shell::Lauf& lauf) {
  bool getan = false;
  if (!hatEintrag(p.fstab)) {
    if (abgebrochen(r, lauf)) return true;
    if (Status e = fstabErgaenzen(p.fstab); !e.ok()) {
      r.error = std::move(e);
      return true;
    }
    r.Line(p.fstab + " ergänzt: " + std::string(kFstabZeile));
    getan = true;
  }
  for (const std::string& neu : files::Leftovers(p.fstab)) {
    struct stat st;
    if (::lstat(neu.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(neu.c_str()) == 0) {
      r.Line(neu + " war der Rest eines abgebrochenen Laufs und ist entfernt.");
      getan = true;
    }
  }
  const Expected<std::string> dropin = files::ReadFile(p.sysctl);
  const bool dropinFehlt = !dropin || *dropin != SysctlInhalt();
  if (dropinFehlt) {
    if (abgebrochen(r, lauf)) return true;
    if (Status e = dropinSchreiben(p.sysctl); !e.ok()) {
      r.error = std::move(e);
      return true;
    }
    r.Line(p.sysctl + " geschrieben (vm.swappiness = " + std::to_string(kSwappiness) + ").");
    getan = true;
  }
  const Expected<std::string> jetzt = files::ReadFile(p.swappiness);
  if (!jetzt || text::TrimSpace(*jetzt) != std::to_string(kSwappiness)) {
    if (abgebrochen(r, lauf)) return true;
    swappinessSetzen(r, lauf);
    getan = true;
  }
  return getan;
}

}  // namespace detail
}  // namespace marlox::swap
