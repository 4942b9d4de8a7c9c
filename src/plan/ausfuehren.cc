// The one executor of the node steps' plans: every signal check, every undo
// and every write of a step happens here, so the steps only decide.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "plan/plan.h"

namespace marlox::plan {
namespace {

/// What one action's own work came to, before its branches.
struct Tat {
  bool ok = true;
  bool abgebrochen = false;  ///< ended, or never begun, because the signal came
  Status fehler;
  bool ohne_zeile = false;  ///< succeeded by doing nothing: its line is not true
};

/// Nothing was there to do after all; the run goes on without the line.
Tat nichts() { return {true, false, Status::Ok(), true}; }

/// The action failed (by the signal when `abgebrochen`), with its error.
Tat gescheitert(const Aktion& a, bool abgebrochen) {
  return {false, abgebrochen, a.fehler.empty() ? Status::Ok() : Status(Error(a.fehler))};
}

enum class Ende { kWeiter, kFehler, kSignal };

class Ausfuehrer {
 public:
  explicit Ausfuehrer(const Lauf& lauf)
      : lauf_(lauf), ohne_signal_(lauf.OhneSignal()), r_(lauf.Bericht()) {}

  Report Durchlaufen(const Plan& plan) {
    gehen(plan);
    // A signal that came while the run went on makes it an interrupted one,
    // also when its work got done meanwhile: the operator asked it to stop.
    if (signal()) r_.abgebrochen = true;
    return std::move(r_);
  }

 private:
  bool signal() const { return lauf_.Abgebrochen(); }

  void gehen(const Plan& plan) {
    for (const Aktion& a : plan.aktionen) {
      // The signal came between two actions: the undos, then the end.
      if (signal()) return zuruecknehmen();
      if (schritt(a) != Ende::kWeiter) return;
    }
    if (!plan.fehler.ok()) r_.error = plan.fehler;
  }

  /// One action of the forward path with its branches.
  Ende schritt(const Aktion& a) {
    const Tat t = tun(a, lauf_);
    if (t.ok) {
      if (a.festschreiben) rueck_.clear();
      merken(a);
      if (!t.ohne_zeile) erfolgszeile(a);
      return Ende::kWeiter;
    }
    if (t.abgebrochen || signal()) {
      merken(a);
      if (!a.signal_wie_fehler) {
        zuruecknehmen();
        r_.error = t.fehler;
        return Ende::kSignal;
      }
    } else if (a.rueck_auch_bei_fehler) {
      merken(a);
    }
    if (!t.abgebrochen && !signal() && !a.ersatz.empty()) {
      for (const Aktion& e : a.ersatz) {
        if (signal()) {
          zuruecknehmen();
          return Ende::kSignal;
        }
        if (const Ende x = schritt(e); x != Ende::kWeiter) return x;
      }
      erfolgszeile(a);
      return Ende::kWeiter;
    }
    r_.error = t.fehler;
    // The failure branch runs to its end whatever comes: it restores.
    for (const Aktion& b : a.bei_fehler) {
      const Tat bt = tun(b, ohne_signal_);
      if (!bt.ok) {
        r_.error = bt.fehler;
        break;
      }
      if (!bt.ohne_zeile) erfolgszeile(b);
    }
    if (a.dann_zuruecknehmen) zuruecknehmen();
    return Ende::kFehler;
  }

  void merken(const Aktion& a) {
    for (const Aktion& u : a.rueckgaengig) rueck_.push_back(u);
  }

  void erfolgszeile(const Aktion& a) {
    if (a.art == Art::kZeile) return;  // the line is its work
    if (!a.zeile.empty()) r_.Line(a.zeile);
    if (a.zeile_danach) r_.Line(a.zeile_danach());
  }

  /// The undos gathered, in their order, each to its end: no signal cuts
  /// them short, and a failing one does not keep the others from running.
  void zuruecknehmen() {
    std::vector<Aktion> rueck = std::move(rueck_);
    rueck_.clear();
    for (const Aktion& u : rueck) {
      const Tat t = tun(u, ohne_signal_);
      if (t.ok && !t.ohne_zeile) erfolgszeile(u);
    }
  }

  Tat tun(const Aktion& a, const Lauf& lauf);
  Tat zeile(const Aktion& a);
  Tat schreiben(const Aktion& a);
  Tat anlegen(const Aktion& a);
  Tat entfernen(const Aktion& a);
  Tat programm(const Aktion& a, const Lauf& lauf);
  Tat pruefen(const Aktion& a, const Lauf& lauf);
  Befund einmal(const Aktion& a, const Lauf& lauf);

  /// A program's or a check's words into the report as the action says.
  void ausgeben(const Aktion& a, const std::string& text) {
    if (a.ausgabe == Ausgabe::kZeile) {
      r_.Line(text);
    } else if (a.ausgabe == Ausgabe::kAnhaengen) {
      r_.Append(text);
    }
  }

  const Lauf& lauf_;
  /// For what runs to its end whatever comes (the failure branch, the undo).
  const Lauf ohne_signal_;
  Report r_;
  Aktionen rueck_;
  std::vector<Fd> gehalten_;  ///< the files this run created, held until it ends
};

Tat Ausfuehrer::tun(const Aktion& a, const Lauf& lauf) {
  switch (a.art) {
    case Art::kZeile:
      return zeile(a);
    case Art::kSchreiben:
      return schreiben(a);
    case Art::kAnlegen:
      return anlegen(a);
    case Art::kEntfernen:
      return entfernen(a);
    case Art::kAusfuehren:
    case Art::kZeigen:
      return programm(a, lauf);
    case Art::kPruefen:
      return pruefen(a, lauf);
  }
  return {};
}

Tat Ausfuehrer::zeile(const Aktion& a) {
  if (a.nur_nach_signal) {
    if (!signal()) return {};
    // An undo's line begins a line of its own after a program's output.
    if (!r_.text.empty() && r_.text.back() != '\n') r_.Append("\n");
  }
  r_.Line(a.zeile);
  return {};
}

Tat Ausfuehrer::schreiben(const Aktion& a) {
  if (!a.verzeichnis.empty()) {
    if (Status e = files::MkdirAll(a.verzeichnis, 0755); !e.ok()) {
      return {false, false, Error::Wrap(a.verzeichnis + " ließ sich nicht anlegen: ", e.error())};
    }
  }
  std::string jetzt_neu;
  const std::string* inhalt = &a.inhalt;
  if (a.inhalt_aus) {
    const Expected<std::optional<std::string>> jetzt = Lesen(a.pfad);
    if (!jetzt) return {false, false, jetzt.error()};
    if (!*jetzt) {
      return {false, false,
              Error::Wrap(a.pfad + " ließ sich nicht lesen: ", Error::Sys("open", a.pfad, ENOENT))};
    }
    jetzt_neu = a.inhalt_aus(**jetzt);
    if (jetzt_neu == **jetzt) return {};
    inhalt = &jetzt_neu;
  }
  if (a.fehler.empty()) {
    if (Status e = files::ReplaceFile(a.pfad, *inhalt, a.mode); !e.ok()) return {false, false, e};
    return {};
  }
  const files::Replacement neu[] = {{a.pfad, *inhalt, a.mode, a.mode_genau}};
  if (Status e = files::ReplaceWhole(neu); !e.ok()) {
    return {false, false, Error::Wrap(a.fehler, e.error())};
  }
  return {};
}

Tat Ausfuehrer::anlegen(const Aktion& a) {
  // Only if nothing is there yet, and 0600 from the start: what is made
  // here may come to hold the memory of every process.
  const Fd fd(::open(a.pfad.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return {false, false, Error::Wrap(a.fehler, Error::Sys("open", a.pfad, errno))};
  Aktion weg = plan::Entfernen(a.pfad);
  weg.still = true;
  // The undo takes away this file only, never one that another hand has
  // put under the name since. A descriptor that holds no right to write
  // keeps the file's number from going to another file meanwhile.
  struct stat st {};
  struct stat halt {};
  Fd gehalten(::open(a.pfad.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (::fstat(fd.get(), &st) == 0 && gehalten && ::fstat(gehalten.get(), &halt) == 0 &&
      st.st_dev == halt.st_dev && st.st_ino == halt.st_ino) {
    weg.identitaet = std::pair{st.st_dev, st.st_ino};
    gehalten_.push_back(std::move(gehalten));
  } else {
    // Replaced between the two opens (or not to be asked): the name is no
    // longer known to be this run's, and the undo leaves it.
    weg.identitaet = std::pair{dev_t{0}, ino_t{0}};
  }
  rueck_.push_back(std::move(weg));
  return {};
}

Tat Ausfuehrer::entfernen(const Aktion& a) {
  if (a.identitaet) {
    struct stat st;
    if (::lstat(a.pfad.c_str(), &st) != 0 || st.st_dev != a.identitaet->first ||
        st.st_ino != a.identitaet->second) {
      return nichts();
    }
  }
  if (::unlink(a.pfad.c_str()) != 0) {
    const int e = errno;
    if (a.still) return nichts();
    // Gone already, by whatever hand: the end this action wants.
    if (e == ENOENT) return {};
    return {false, false, Error::Wrap(a.fehler, Error::Sys(a.aufruf, a.pfad, e))};
  }
  if (!a.verzeichnis_flushen.empty()) (void)files::SyncDir(a.verzeichnis_flushen);
  return {};
}

Tat Ausfuehrer::programm(const Aktion& a, const Lauf& lauf) {
  const shell::Result res = a.systemd ? shell::Systemd(a.frist, a.args, lauf)
                                      : shell::Run(a.frist, a.programm, a.args, lauf);
  ausgeben(a, res.Output());
  // A report's exit status tells of the unit (3: not running), not of the run.
  if (res.OK() || a.art == Art::kZeigen) return {};
  if (res.Abgebrochen && a.doch_gelungen && a.doch_gelungen()) return {};
  return gescheitert(a, res.Abgebrochen);
}

Befund Ausfuehrer::einmal(const Aktion& a, const Lauf& lauf) {
  if (a.pruefung) return a.pruefung(lauf);
  if (a.programm.empty()) return {true, ""};
  const shell::Result res = shell::Run(a.frist, a.programm, a.args, lauf.OhneAnzeige());
  return {a.gilt ? a.gilt(res) : res.OK(), res.Output()};
}

Tat Ausfuehrer::pruefen(const Aktion& a, const Lauf& lauf) {
  const auto ende = std::chrono::steady_clock::now() + a.warten;
  for (;;) {
    const Befund b = einmal(a, lauf);
    if (b.ok) return {};
    if (lauf.Abgebrochen() || a.warten.count() <= 0 || std::chrono::steady_clock::now() > ende) {
      ausgeben(a, b.ausgabe);
      return gescheitert(a, lauf.Abgebrochen());
    }
    // The pause in short pieces, so that the signal ends the wait at once.
    for (const auto bis = std::chrono::steady_clock::now() + a.pause;
         !lauf.Abgebrochen() && std::chrono::steady_clock::now() < bis;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

Report Ausfuehren(const Plan& plan, const Lauf& lauf) { return Ausfuehrer(lauf).Durchlaufen(plan); }

}  // namespace marlox::plan
