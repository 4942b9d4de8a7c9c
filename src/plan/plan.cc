// Building a plan, reading the node for it, and the preview's lines.
#include "plan/plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace marlox::plan {

// Builds the actions of a plan as plain data, reads files for it and renders the preview, without
// changing the node. The free constructors make single actions for branches and undos, while the
// Plan members append to the list that the preview, the count and the executor all walk. This
// function decides which kinds count as changes, so a new kind has to be considered here and in
// the preview's switch.
bool Aendert(Art art) {
  return art == Art::kSchreiben || art == Art::kAnlegen || art == Art::kEntfernen ||
         art == Art::kAusfuehren;
}

Aktion Zeile(std::string zeile) {
  Aktion a;
  a.art = Art::kZeile;
  a.zeile = std::move(zeile);
  return a;
}

Aktion Schreiben(std::string pfad, std::string inhalt, mode_t mode) {
  Aktion a;
  a.art = Art::kSchreiben;
  a.pfad = std::move(pfad);
  a.inhalt = std::move(inhalt);
  a.mode = mode;
  return a;
}

Aktion Entfernen(std::string pfad) {
  Aktion a;
  a.art = Art::kEntfernen;
  a.pfad = std::move(pfad);
  return a;
}

Aktion Ausfuehren(std::string programm, shell::Args args, std::chrono::nanoseconds frist) {
  Aktion a;
  a.art = Art::kAusfuehren;
  a.programm = std::move(programm);
  a.args = std::move(args);
  a.frist = frist;
  return a;
}

Aktion Systemd(shell::Args args, std::chrono::nanoseconds frist) {
  Aktion a = Ausfuehren("systemctl", std::move(args), frist);
  a.systemd = true;
  return a;
}

// Changing the kind is enough: it takes the action out of the count and the preview, and makes the
// executor ignore the exit status.
Aktion Zeigen(std::string programm, shell::Args args, std::chrono::nanoseconds frist) {
  Aktion a = Ausfuehren(std::move(programm), std::move(args), frist);
  a.art = Art::kZeigen;
  return a;
}

// An earlier file that was empty is still a value here and is written back empty; only nullopt
// leads to the removal.
Aktion Zuruecksetzen(const std::string& pfad, const std::optional<std::string>& vorher,
                     mode_t mode) {
  if (vorher) {
    // Through a temporary file: on a full disk the file stays whole (the
    // new one) instead of being cut short in the middle of the earlier one.
    Aktion a = Schreiben(pfad, *vorher, mode);
    // A non-empty `fehler` also changes how the executor writes: through ReplaceWhole, which is
    // given `mode_genau`, instead of ReplaceFile.
    a.fehler = pfad + " ließ sich nicht zurückschreiben: ";
    return a;
  }
  Aktion a = Entfernen(pfad);
  a.still = true;
  const auto slash = pfad.rfind('/');
  // The parent directory, flushed so that the removal lasts: "/etc/fstab" gives "/etc", "/a" gives
  // "/", and a bare name gives ".".
  a.verzeichnis_flushen = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : pfad.substr(0, slash);
  return a;
}

// As with the other builders that return an action, the reference holds only until the next one is
// appended, since the vector may move its elements.
Aktion& Plan::Zeile(std::string zeile) {
  return aktionen.emplace_back(plan::Zeile(std::move(zeile)));
}

// `vorher` only feeds the preview's diff. No undo is attached here; a caller that wants one puts
// Zuruecksetzen into `rueckgaengig`.
Aktion& Plan::Schreiben(std::string pfad, std::string inhalt, std::optional<std::string> vorher,
                        mode_t mode) {
  Aktion& a = aktionen.emplace_back(plan::Schreiben(std::move(pfad), std::move(inhalt), mode));
  a.vorher = std::move(vorher);
  return a;
}

Aktion& Plan::Anlegen(std::string pfad, std::int64_t mib) {
  Aktion& a = aktionen.emplace_back();
  a.art = Art::kAnlegen;
  a.pfad = std::move(pfad);
  a.mib = mib;
  return a;
}

Aktion& Plan::Entfernen(std::string pfad) {
  return aktionen.emplace_back(plan::Entfernen(std::move(pfad)));
}

Aktion& Plan::Ausfuehren(std::string programm, shell::Args args, std::chrono::nanoseconds frist) {
  return aktionen.emplace_back(plan::Ausfuehren(std::move(programm), std::move(args), frist));
}

Aktion& Plan::Systemd(shell::Args args, std::chrono::nanoseconds frist) {
  return aktionen.emplace_back(plan::Systemd(std::move(args), frist));
}

Aktion& Plan::Pruefen(std::string was, std::function<Befund(const Lauf&)> pruefung) {
  Aktion& a = aktionen.emplace_back();
  a.art = Art::kPruefen;
  a.was = std::move(was);
  a.pruefung = std::move(pruefung);
  return a;
}

Aktion& Plan::Pruefen(std::string was, std::string programm, shell::Args args,
                      std::chrono::nanoseconds frist) {
  // The null function picks the other overload and leaves `pruefung` empty, which is what makes
  // the executor run `programm`.
  Aktion& a = Pruefen(std::move(was), nullptr);
  a.programm = std::move(programm);
  a.args = std::move(args);
  a.frist = frist;
  return a;
}

// The executor does not look at the flag, so no changing action may follow in the list.
void Plan::NichtAnwendbar(std::string zeile) {
  Zeile(std::move(zeile));
  nicht_anwendbar = true;
}

// The executor reports this error only after the actions already in the list have run, so it
// belongs before any change is added.
void Plan::Scheitern(Status e) { fehler = std::move(e); }

int Plan::Aenderungen() const {
  int n = 0;
  for (const Aktion& a : aktionen) n += Aendert(a.art) ? 1 : 0;
  return n;
}

std::string Plan::LetzteZeile() const {
  for (auto it = aktionen.rbegin(); it != aktionen.rend(); ++it) {
    if (it->art == Art::kZeile && !it->nur_nach_signal) return it->zeile;
  }
  return "";
}

[[nodiscard]] Expected<std::optional<std::string>> Lesen(const std::string& pfad) {
  // O_NONBLOCK: a FIFO planted at the name is refused by its type, not waited on.
  const Fd fd(::open(pfad.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // Not there, or a part of the path is no directory: nothing to read.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Fail(Error::Wrap(pfad + " ließ sich nicht lesen: ", Error::Sys("open", pfad, errno)));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(Error::Wrap(pfad + " ließ sich nicht lesen: ", Error::Sys("stat", pfad, errno)));
  }
  // Checked on the open descriptor, so the file tested is the one read even if the name changes
  // meanwhile. Directories open with O_RDONLY too and end here.
  if (!S_ISREG(st.st_mode)) return Fail(Error(pfad + " ist keine reguläre Datei"));
  std::string inhalt;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Fail(Error::Wrap(pfad + " ließ sich nicht lesen: ", Error::Sys("read", pfad, errno)));
    }
    if (n == 0) break;
    inhalt.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(inhalt));
}

std::string ShellWort(const std::string& wort) {
  if (wort.empty()) return "''";
  bool schlicht = true;
  for (const unsigned char c : wort) {
    // A list of what may stay bare: a character missing from it costs only needless quotes, as
    // with umlauts, whose UTF-8 bytes match none of these.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '/' || c == ':' || c == ',' ||
                    c == '=' || c == '+' || c == '@' || c == '%';
    if (!ok) {
      schlicht = false;
      break;
    }
  }
  if (schlicht) return wort;
  std::string q = "'";
  for (const char c : wort) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q.push_back(c);
    }
  }
  q.push_back('\'');
  return q;
}

std::string Befehlszeile(const Aktion& a) {
  std::string zeile = ShellWort(a.programm);
  for (const std::string& w : a.args) zeile += " " + ShellWort(w);
  return zeile;
}

std::string Vorschau(const Plan& plan) {
  std::string aus;
  for (const Aktion& a : plan.aktionen) {
    switch (a.art) {
      // The diff takes `inhalt` even when `inhalt_aus` makes the bytes at run time, so such an
      // action needs both set.
      case Art::kSchreiben:
        aus += "würde schreiben: " + a.pfad + "\n" + Unterschied(a.pfad, a.vorher, a.inhalt);
        break;
      case Art::kAnlegen:
        aus += "würde anlegen: " + a.pfad + " (" + std::to_string(a.mib) + " MiB)\n";
        break;
      case Art::kEntfernen:
        aus += "würde entfernen: " + a.pfad + "\n";
        break;
      case Art::kAusfuehren:
        aus += "würde ausführen: " + Befehlszeile(a) + "\n";
        break;
      case Art::kPruefen:
        aus += "würde prüfen: " + a.was + "\n";
        break;
      case Art::kZeile:
      case Art::kZeigen:
        break;
    }
  }
  return aus;
}

}  // namespace marlox::plan
