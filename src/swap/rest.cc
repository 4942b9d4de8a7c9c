// What a run of the swap step finds of an earlier run that was interrupted
// or killed, and the plan's part from swapon on that finishes the work: the
// file of an allocation that never became swap, a formatted file never
// enabled, swap without its fstab entry, drop-in or swappiness.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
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
  const Fd fd(::open(pfad.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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

bool hatEintrag(const std::string& fstab) { return FstabMitSwap(fstab) == fstab; }

/// The temporary files that runs killed before their rename left beside
/// `pfad`, each removed while it is still the file found here, with its line
/// when `melden`. After a write of `pfad` the replacement has removed them
/// first, and these find nothing: so the preview names what the write does.
void resteEntfernen(plan::Plan& plan, const std::string& pfad, bool melden) {
  for (const std::string& rest : files::Leftovers(pfad)) {
    struct stat st;
    if (::lstat(rest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    plan::Aktion& weg = plan.Entfernen(rest);
    weg.still = true;
    weg.identitaet = std::pair{st.st_dev, st.st_ino};
    if (melden) weg.zeile = rest + " war der Rest eines abgebrochenen Laufs und ist entfernt.";
  }
}

/// The drop-in, written when it is not what the step writes; `zeile` after it.
void dropinSchreiben(plan::Plan& plan, const Pfade& p, std::string zeile) {
  // One that cannot be read counts as different: the step's own file,
  // written anew whole (a directory in its place is refused by the write).
  const Expected<std::optional<std::string>> gelesen = plan::Lesen(p.sysctl);
  const std::optional<std::string> alt = gelesen ? *gelesen : std::nullopt;
  const std::string inhalt = SysctlInhalt();
  if (alt == inhalt) return;
  plan::Aktion& a = plan.Schreiben(p.sysctl, inhalt, alt, 0644);
  a.fehler = p.sysctl + " ließ sich nicht schreiben: ";
  a.zeile = std::move(zeile);
  resteEntfernen(plan, p.sysctl, false);
}

/// sysctl -w with the step's value; its output as a line.
void swappinessSetzen(plan::Plan& plan) {
  plan::Aktion& a =
      plan.Ausfuehren("sysctl", {"-w", "vm.swappiness=" + std::to_string(kSwappiness)}, 10s);
  a.ausgabe = plan::Ausgabe::kZeile;
  a.fehler = "vm.swappiness ließ sich nicht setzen";
}

/// The fstab entry: written when it is missing, its line either way.
void fstabErgaenzen(plan::Plan& plan, const Pfade& p, const Fstab& fstab) {
  std::string zeile = p.fstab + " ergänzt: " + std::string(kFstabZeile);
  if (hatEintrag(fstab.inhalt)) {
    plan.Zeile(std::move(zeile));
    return;
  }
  // The new fstab gets the mode of the one it replaces; the file routine's
  // own wording says which stage failed. It is made from the fstab as it is
  // when the swap is on, minutes after the look with dd: an operator's edit
  // made meanwhile stays.
  plan::Aktion& a = plan.Schreiben(p.fstab, FstabMitSwap(fstab.inhalt), fstab.inhalt, fstab.mode);
  a.inhalt_aus = [](const std::string& jetzt) { return FstabMitSwap(jetzt); };
  a.zeile = std::move(zeile);
  resteEntfernen(plan, p.fstab, false);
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

Fund vorfinden(const Pfade& p, std::int64_t memtotal, const std::string* fstab) {
  // A name whose status cannot be queried (a dangling link among them) is
  // not there; the exclusive creation then refuses what it finds.
  struct stat st;
  if (::stat(p.swapdatei.c_str(), &st) != 0) return {};
  Fund f{.art = Vorfund::kFremd};
  if (::lstat(p.swapdatei.c_str(), &st) != 0) return f;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.groesse = st.st_size;
  f.belegt = static_cast<std::int64_t>(st.st_blocks) * 512;
  // The largest file the step ever allocates on this node: the size without
  // the free-space test (the file itself takes the space).
  const std::int64_t groesste = Groesse(memtotal, std::numeric_limits<std::int64_t>::max());
  const bool form = S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
                    (f.groesse == 0 || (f.groesse % kMiB == 0 && f.groesse <= groesste));
  // Only root makes the file, under this one name: a file of another owner,
  // or one that is also another name's, is someone else's, whatever it holds.
  const bool eigen = form && st.st_uid == 0 && st.st_nlink == 1;
  if (!eigen) return f;
  const auto seite = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (!HatSignatur(anfang(p.swapdatei, seite), seite)) {
    f.art = Vorfund::kAnlage;
    return f;
  }
  // Formatted: switched off on purpose when /etc/fstab names it (or cannot
  // be read), the rest of a run killed before its end otherwise.
  if (fstab != nullptr && !hatEintrag(*fstab)) f.art = Vorfund::kLauf;
  return f;
}

Expected<Fstab> fstabLesen(const std::string& pfad) {
  const Expected<std::optional<std::string>> gelesen = plan::Lesen(pfad);
  if (!gelesen) return Fail(gelesen.error());
  if (!*gelesen) {
    return Fail(Error::Wrap(pfad + " ließ sich nicht lesen: ", Error::Sys("open", pfad, ENOENT)));
  }
  struct stat st;
  if (::stat(pfad.c_str(), &st) != 0) {
    return Fail(Error::Wrap(pfad + " ließ sich nicht lesen: ", Error::Sys("stat", pfad, errno)));
  }
  return Fstab{std::move(**gelesen), static_cast<mode_t>(st.st_mode & 07777)};
}

void einhaengen(plan::Plan& plan, const Pfade& p, std::int64_t mib, const Fstab& fstab) {
  plan::Aktion& on = plan.Ausfuehren("swapon", {p.swapdatei}, 60s);
  on.fehler = "swapon ist fehlgeschlagen";
  on.dann_zuruecknehmen = true;
  // An interrupted swapon may have switched the swap on before it ended:
  // the kernel's list says whether the file is in use.
  on.doch_gelungen = [p] { return imGebrauch(p); };
  // From here on the swap is in use; a failure leaves it enabled.
  on.festschreiben = true;
  on.zeile = p.swapdatei + " eingehängt (" + std::to_string(mib) + " MiB).";
  fstabErgaenzen(plan, p, fstab);
  dropinSchreiben(plan, p, "");
  swappinessSetzen(plan);
}

void abschliessen(plan::Plan& plan, const Pfade& p) {
  const Expected<Fstab> fstab = fstabLesen(p.fstab);
  if (!fstab) {
    plan.Scheitern(fstab.error());
    return;
  }
  if (hatEintrag(fstab->inhalt)) {
    // Killed between the temporary fstab and its rename, with the entry in place already.
    resteEntfernen(plan, p.fstab, true);
  } else {
    fstabErgaenzen(plan, p, *fstab);
  }
  dropinSchreiben(plan, p,
                  p.sysctl + " geschrieben (vm.swappiness = " + std::to_string(kSwappiness) + ").");
  const Expected<std::string> jetzt = files::ReadFile(p.swappiness);
  if (!jetzt || text::TrimSpace(*jetzt) != std::to_string(kSwappiness)) swappinessSetzen(plan);
}

}  // namespace detail
}  // namespace marlox::swap
