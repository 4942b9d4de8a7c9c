// A node step as a plan and its execution. A step looks at the node once
// and writes down what a run would do there: files to write, create or
// remove, programs that change the node, checks the run waits for, and the
// report lines that go with each. One executor carries any plan out (the
// signal, the undo, the report as it happens, the durable writes); the
// preview prints the same plan without carrying anything out. So what the
// preview names is what the run then does: no step decides twice.
//
// A plan is a list of actions. An action that fails takes its failure
// branch and ends the run with its error; one that has an alternative
// (fallocate, then dd) takes that instead and goes on. An action may leave
// an undo behind: the undos gathered so far run, in the order they were
// gathered, when the signal comes, or when a failing action asks for them;
// an action that commits the work (swapon, the socket answering) drops
// them, because from there on going back would do more harm than going on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/report.h"
#include "shell/shell.h"

namespace marlox::plan {

/// What an action does, as the preview names it.
enum class Art {
  kZeile,       ///< a report line, nothing else
  kSchreiben,   ///< a file replaced whole (or made) with new bytes
  kAnlegen,     ///< an empty file created exclusively, filled by programs after it
  kEntfernen,   ///< a file removed
  kAusfuehren,  ///< a program that changes the node
  kZeigen,      ///< a program that only reports (its output goes to the report,
                ///< its exit status says nothing about the run)
  kPruefen,     ///< a check whose outcome the run waits for; changes nothing
};

/// How a program's output goes into the report.
enum class Ausgabe {
  kAnhaengen,  ///< spliced in as it is, without a line end of its own
  kZeile,      ///< as a line of its own
  kKeine,      ///< not at all (an undo whose words would only blur the report)
};

/// What a check found: whether it holds, and what to show when it does not.
struct Befund {
  bool ok = false;
  std::string ausgabe;
};

struct Aktion;
using Aktionen = std::vector<Aktion>;

/// One thing a run does. Only the fields of its kind are read.
struct Aktion {
  Art art = Art::kZeile;

  /// kZeile: the line; other kinds: the line after the action succeeded.
  std::string zeile;
  /// Computed when the action has succeeded (a value read back from the node).
  std::function<std::string()> zeile_danach;
  /// kZeile: shown only when the signal has come (the undo says what it did).
  bool nur_nach_signal = false;

  // --- kSchreiben, kAnlegen, kEntfernen
  std::string pfad;
  // kSchreiben: the new bytes, what is there now (none: no file), the mode
  // of a new file, the directory to create first (empty: none).
  std::string inhalt;
  std::optional<std::string> vorher;
  mode_t mode = 0644;
  std::string verzeichnis;
  /// kSchreiben with `fehler`: the file gets exactly `mode`, not the mode of
  /// the file it replaces (a file put back with the mode it had before this
  /// run). Without `fehler` the mode is always exact.
  bool mode_genau = false;
  /// kSchreiben: the new bytes made from what the file holds when the write
  /// comes, for a file others edit and that a run writes long after it looked
  /// (/etc/fstab after the swap file's allocation): an edit made meanwhile
  /// is kept. `inhalt` is what it makes of `vorher`, for the preview. A file
  /// it would leave as it is is not written; one that is gone or cannot be
  /// read then fails the action ("<path> ließ sich nicht lesen: %w").
  std::function<std::string(const std::string&)> inhalt_aus;
  // kAnlegen: the size the programs after it give the file, for the preview.
  std::int64_t mib = 0;
  // kEntfernen: a missing file counts as removed; `still` ignores any other
  // failure too (and then shows the line only when the file went). With
  // `identitaet`, the name is removed only while it still is that file.
  bool still = false;
  std::optional<std::pair<dev_t, ino_t>> identitaet;
  /// kEntfernen: the directory to flush after the removal (empty: none),
  /// and the call the error names ("unlink /x: ...", "remove /x: ...").
  std::string verzeichnis_flushen;
  std::string aufruf = "unlink";

  // --- kAusfuehren, kZeigen
  std::string programm;
  shell::Args args;
  std::chrono::nanoseconds frist{std::chrono::seconds(10)};
  bool systemd = false;  ///< through shell::Systemd (a starting call clears failed states first)
  Ausgabe ausgabe = Ausgabe::kAnhaengen;
  /// An interrupted run that achieved its effect all the same (the kernel
  /// lists the swap) counts as succeeded.
  std::function<bool()> doch_gelungen;

  // --- kPruefen
  std::string was;  ///< what the preview says the run checks
  /// The check itself; or, without it, `programm` with `args` run under
  /// `frist` (ended by the signal), whose answer holds when `gilt` says so
  /// (none: exit code 0). A failing program's output goes into the report
  /// as `ausgabe` says.
  std::function<Befund(const Lauf&)> pruefung;
  std::function<bool(const shell::Result&)> gilt;
  /// Asked at once, then after every `pause` until it holds, `warten` has
  /// passed or the signal has come (a server coming up); zero: asked once.
  std::chrono::nanoseconds warten{0};
  std::chrono::nanoseconds pause{0};

  // --- failure, undo and commit, for every kind but kZeile
  /// The run's error when the action fails; for file actions a prefix to
  /// which the cause is added ("<path> ließ sich nicht schreiben: "), or
  /// empty for the file routine's own wording.
  std::string fehler;
  /// Ends the run when the action fails: these first (their own failure
  /// ends it with their error), then the undos gathered when
  /// `dann_zuruecknehmen` is set.
  Aktionen bei_fehler;
  bool dann_zuruecknehmen = false;
  /// Taken instead when the action fails without the signal; the run goes
  /// on when all of it succeeds.
  Aktionen ersatz;
  /// A signal during this action takes its failure branch instead of the
  /// plain stop with undo (a restart that systemd may have carried out).
  bool signal_wie_fehler = false;
  /// Gathered once the action has run (also when it failed, if
  /// `rueck_auch_bei_fehler`; always when it was interrupted).
  Aktionen rueckgaengig;
  bool rueck_auch_bei_fehler = false;
  /// On success the undos gathered so far are dropped.
  bool festschreiben = false;
};

/// True for the kinds that change the node (counted by the preview).
bool Aendert(Art art);

/// What a step would do on this node.
struct Plan {
  Aktionen aktionen;
  /// The node gives the step nothing to do (no CrowdSec, a container): the
  /// last line says why.
  bool nicht_anwendbar = false;
  /// The look at the node failed: the run would change nothing and end
  /// with this error (after the lines gathered so far).
  Status fehler;

  // Builders; each returns the action for further settings.
  Aktion& Zeile(std::string zeile);
  Aktion& Schreiben(std::string pfad, std::string inhalt, std::optional<std::string> vorher,
                    mode_t mode = 0644);
  Aktion& Anlegen(std::string pfad, std::int64_t mib);
  Aktion& Entfernen(std::string pfad);
  Aktion& Ausfuehren(std::string programm, shell::Args args, std::chrono::nanoseconds frist);
  Aktion& Systemd(shell::Args args, std::chrono::nanoseconds frist);
  Aktion& Pruefen(std::string was, std::function<Befund(const Lauf&)> pruefung);
  /// A check by a program that changes nothing (`rspamadm configtest`).
  Aktion& Pruefen(std::string was, std::string programm, shell::Args args,
                  std::chrono::nanoseconds frist);
  /// The step ends here with nothing to do because the node does not need it.
  void NichtAnwendbar(std::string zeile);
  /// The step ends here with an error before it changes anything.
  void Scheitern(Status e);

  /// The number of actions that change the node (the success path).
  int Aenderungen() const;
  /// The last report line of the success path, or "".
  std::string LetzteZeile() const;
};

/// Stand-alone constructors for branches and undos.
Aktion Zeile(std::string zeile);
Aktion Schreiben(std::string pfad, std::string inhalt, mode_t mode = 0644);
Aktion Entfernen(std::string pfad);
Aktion Ausfuehren(std::string programm, shell::Args args, std::chrono::nanoseconds frist);
Aktion Systemd(shell::Args args, std::chrono::nanoseconds frist);
Aktion Zeigen(std::string programm, shell::Args args, std::chrono::nanoseconds frist);
/// The undo of a file write: back to `vorher`, or removed when there was none.
Aktion Zuruecksetzen(const std::string& pfad, const std::optional<std::string>& vorher,
                     mode_t mode = 0644);

/// A file read for a plan: its bytes, or none when it is not there. Any
/// other failure (no right to read it, not a regular file) is an error: a
/// step must not judge, nor later put back, a file it could not read.
[[nodiscard]] Expected<std::optional<std::string>> Lesen(const std::string& pfad);

/// Carries the plan out: the report as it happens into `lauf`'s mitschrift,
/// the undo at the signal and where a failure asks for it. The returned
/// report's `ausgang` is what the run came to: interrupted once the signal
/// has come (its error then only what a failure branch set), else failed
/// with the run's error, or done.
Report Ausfuehren(const Plan& plan, const Lauf& lauf = {});

/// Shell quoting for the preview: a word with blanks or characters a shell
/// reads in single quotes ('' for the empty word), any other as it is.
std::string ShellWort(const std::string& wort);

/// The command line the preview shows for a program action.
std::string Befehlszeile(const Aktion& a);

/// The preview's lines for the plan: one per action of the success path
/// ("würde schreiben: <path>" with its diff, "würde anlegen: ...",
/// "würde entfernen: ...", "würde ausführen: ...", "würde prüfen: ...").
std::string Vorschau(const Plan& plan);

/// A unified diff of `alt` (none: a new file) to `neu` under the name
/// `pfad`, as `diff -u` prints its hunks; empty when both are equal. A
/// file over 64 KiB or one that is not text gets no diff ("").
std::string Unterschied(const std::string& pfad, const std::optional<std::string>& alt,
                        const std::string& neu);

}  // namespace marlox::plan
