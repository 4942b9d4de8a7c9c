// Kill points: a command killed with SIGKILL at every system call of its main
// process that changes the node, then run once more as an operator would,
// must leave the node exactly as one uninterrupted run leaves it.
//
// The node is a directory that the command sees as "/" (chroot in a private
// mount namespace; /usr, /lib, /bin, /sbin and /dev of this machine are bound
// into it read-only, /proc is this machine's with the case's files bound
// over single entries). Fake outside programs live in /fakes/bin inside it
// and keep the state of what they stand for (the kernel's swaps, systemd's
// loaded units, ...) in files of the node, so the state they hold is part of
// what is compared.
//
// How the kill points are found: one unfaulted run under strace (main
// process only) lists every system call in order; each call that changes
// something (an open for writing, write other than to standard output or
// error, fsync, rename, unlink, mkdir, chmod, truncate, ..., and the start
// of an outside program) is a kill point, and so is the call right after
// each program start (the program runs, the tool never learns its result).
// Each point is hit with strace's `-e inject=<call>:signal=KILL:when=<n>`,
// n being the call's number among calls of its name in the unfaulted trace.
// The tool's process is killed on entering the call, before the call acts.
// Programs it started run on; the harness waits for them (it is the child
// subreaper) before the rerun.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/prozess.h"

namespace marlox::testing::killpunkte {

/// The node a case runs on: `wurzel` is "/" for the command.
struct Knoten {
  std::string wurzel;   ///< host path of the node's root
  std::string zustand;  ///< host directory for files bound over /proc entries
  std::string usr;      ///< host directory of the node's files under /usr (see `Usr`)

  /// Host path of `drin` (an absolute path inside the node).
  std::string operator/(const std::string& drin) const { return wurzel + drin; }

  /// Writes a file inside the node (parents created).
  void Datei(const std::string& drin, const std::string& inhalt, int mode = 0644) const;

  /// A fake program /fakes/bin/<name> (a /bin/sh script with `body`).
  void Programm(const std::string& name, const std::string& body) const;

  /// A file in `zustand` that the command sees at `ziel` under /proc (as
  /// "/proc/meminfo"): written now, bound over the entry at each run. Fakes
  /// change it in place (never by rename: the binding holds the inode).
  void Proc(const std::string& ziel, const std::string& inhalt);

  /// A file under /usr that the node has and this machine may lack (a
  /// server program whose presence a step asks): laid over this machine's
  /// directory read-only, so it is no state of the node.
  void Usr(const std::string& drin, const std::string& inhalt, int mode = 0755) const;

  std::vector<Bind> proc;  ///< what `Proc` set up
};

struct Fall {
  std::string name;
  std::vector<std::string> args;  ///< marloxctl's arguments
  /// Builds a fresh node: its files, its fakes and their state.
  std::function<void(Knoten&)> aufbauen;
  /// Paths inside the node whose content is no state (logs of the fakes);
  /// /fakes is never compared.
  std::vector<std::string> ohne;
  /// Environment of the command (PATH is set to /fakes/bin first).
  std::map<std::string, std::optional<std::string>> env;
  /// Files of this machine (a terminal's) that the command's standard
  /// error and output go to instead of the pipes; empty: the pipes.
  std::string standardfehler;
  std::string standardausgabe;

  /// The step's identifier: on the fresh node and at each kill point,
  /// before the run, `wanderung vorschau <vorschau>` must agree with the run
  /// (see `VorschauAbgleichen`). Empty: the case has no preview.
  std::string vorschau;
  /// The fakes' call logs inside the node, one call a line ("<name> <args>").
  std::vector<std::string> aufrufe;
};

/// One kill point and what came of it.
struct Punkt {
  std::string aufruf;  ///< the trace line of the call
  std::string name;    ///< the call's name, as strace's inject takes it
  int nummer = 0;      ///< its number among calls of that name
  std::string fehler;  ///< empty when the rerun converged
  /// Empty when the preview on the node the kill left agreed with the rerun.
  std::string vorschau;
};

struct Ergebnis {
  std::string soll;                 ///< the state after one uninterrupted run
  std::vector<Punkt> punkte;        ///< every kill point in order
  std::vector<std::string> fehler;  ///< failures of the harness's own runs
  /// How many kill points left a trap (a rerun that failed or a state unlike `soll`).
  int Fallen() const;
  /// How many kill points had a preview that did not agree with the rerun.
  int Abweichungen() const;
  /// One line per failed point (for the test's message).
  std::string Bericht() const;
};

/// A fresh node under the directory `dir`, built by `fall.aufbauen`, for a
/// test of its own on the same kind of node.
Knoten Bauen(const std::string& dir, const Fall& fall);

/// One ordinary run of the case's command on the node.
RunOutcome Laufen(const Knoten& k, const Fall& fall);
/// The same with other arguments (the preview of the case's step).
RunOutcome Laufen(const Knoten& k, const Fall& fall, const std::vector<std::string>& args);
/// The same under strace (its main process, descriptors named: `-y`),
/// the trace in /fakes/trace of the node (see `SelbstGeaendert`).
RunOutcome LaufenVerfolgt(const Knoten& k, const Fall& fall, const std::vector<std::string>& args);

/// The files a traced run changed itself, read from /fakes/trace: opened
/// for writing or created, renamed (both names) or removed, by the
/// command's own process (what its programs do is not in the trace).
std::set<std::string> SelbstGeaendert(const Knoten& k);

/// True when the harness can run here: root, mount namespaces, strace.
bool Verfuegbar();

/// Runs the case: an unfaulted traced run for the kill points and the
/// wanted state, a second uninterrupted run that must change nothing, then
/// each kill point with its rerun; with `fall.vorschau`, the preview is
/// compared with the first run and with each rerun.
Ergebnis Pruefen(const Fall& fall);

/// The state of a node as text: every entry under the root (path, type,
/// mode, content; large files by size and the bytes of their first and last
/// page) and every file of `zustand`, in sorted order. /fakes, the bound
/// system directories and `ohne` are left out.
std::string Zustand(const Knoten& k, const std::vector<std::string>& ohne);

/// The node down to each entry's inode and modification time (directories
/// too, so a file made and removed again shows): path to entry. /fakes, the
/// bound system directories and `ohne` are left out; the files bound over
/// /proc entries are there as "zustand:<name>".
using Abbild = std::map<std::string, std::string>;
Abbild Aufnehmen(const Knoten& k, const std::vector<std::string>& ohne);

/// The preview of the case's step on the node as it stands, then `lauf`
/// (the run that follows, traced as `LaufenVerfolgt` traces): the preview
/// must leave every file as it was, change none even for a moment, and
/// start no changing program (its calls in the fakes' logs are read-only
/// questions); the files it names (schreiben, anlegen, entfernen) must be
/// the files the run changes itself, its "würde ausführen" lines the
/// changing programs the run starts, in order; a second preview after the
/// run must find nothing to do. Empty when all of it holds, else what differs.
std::string VorschauAbgleichen(const Knoten& k, const Fall& fall,
                               const std::function<RunOutcome()>& lauf);

}  // namespace marlox::testing::killpunkte
