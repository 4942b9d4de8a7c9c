/*
 * Kills a command at the state-changing system calls of a traced reference run and checks that
 * running it again still reaches the state of the uninterrupted run. A node is a directory tree
 * entered with chroot, with the machine's system directories mounted into it read-only. Pruefen
 * takes the kill points and the expected state from the reference run, then uses a fresh node for
 * each point: kill, run again, compare. Zustand and Aufnehmen share one walk over the node and one
 * text form per entry, so a change to either shifts both.
 */
#include "support/killpunkte.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace marlox::testing::killpunkte {
namespace {

namespace fs = std::filesystem;

/// This machine's directories that every node shares, read-only.
const char* const kSystem[] = {"/usr", "/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin"};

/// Files of this machine's /etc that programs in the node need to start.
const char* const kEtc[] = {"/etc/ld.so.cache", "/etc/passwd", "/etc/group", "/etc/nsswitch.conf"};

/// Top-level entries of the node that are no state of it.
const std::set<std::string> kKeinZustand = {"usr", "lib", "lib32", "lib64", "libx32", "bin", "sbin",
                                            "dev", "proc", "fakes", "marlox",
                                            // the node lock, which holds the id of the last run
                                            "run"};

/// Calls that change what they act on, whatever their arguments.
const std::set<std::string> kAendernd = {
    "pwrite64",  "writev",          "pwritev",   "pwritev2",        "fsync",     "fdatasync",
    "syncfs",    "sync_file_range", "rename",    "renameat",        "renameat2", "unlink",
    "unlinkat",  "rmdir",           "mkdir",     "mkdirat",         "chmod",     "fchmod",
    "fchmodat",  "chown",           "fchown",    "fchownat",        "lchown",    "truncate",
    "ftruncate", "fallocate",       "symlink",   "symlinkat",       "link",      "linkat",
    "utimensat", "setxattr",        "fsetxattr", "copy_file_range", "sendfile",  "mknod",
    "mknodat"};
const std::set<std::string> kOeffnen = {"open", "openat", "openat2", "creat"};
// Besides being kill points themselves, these make the call that follows them in the trace one too
// (nachStart in Pruefen).
const std::set<std::string> kStart = {"clone", "clone3", "fork", "vfork"};

// Makes one shell word of any text: a single quote closes the quoting, is added escaped and opens
// it again, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

/// Control characters and bytes above 0x7e as \xNN, so a difference shows.
std::string sichtbar(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Up to `n` bytes from offset `von`. The result is cut to what was really read, so a short file
// gives less and one that cannot be opened gives an empty string.
std::string lesen(const std::string& pfad, std::size_t von, std::size_t n) {
  std::ifstream f(pfad, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(von));
  std::string s(n, '\0');
  f.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<std::size_t>(f.gcount()));
  return s;
}

// One entry as text: name, octal mode, uid:gid, then what it is, for example "/etc/x 644 0:0
// [content]". lstat describes a symlink itself and not its target. Times are left out on purpose
// of comparison: two runs at different moments must give equal text.
std::string eintrag(const std::string& pfad, const std::string& name) {
  struct stat st;
  if (::lstat(pfad.c_str(), &st) != 0) return name + " ?\n";
  std::ostringstream o;
  o << name << " " << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":"
    << st.st_gid;
  if (S_ISDIR(st.st_mode)) {
    o << " dir\n";
  } else if (S_ISLNK(st.st_mode)) {
    o << " -> " << fs::read_symlink(pfad).string() << "\n";
  } else if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // Up to 64 KiB the whole content is compared. Above that only the size and the hashes of the
    // first and last 4096 bytes count, so a change in between does not show; `size - 4096` cannot
    // wrap here. The hashes are comparable only within one run of the test program.
    if (size <= 65536) {
      o << " [" << sichtbar(lesen(pfad, 0, size)) << "]\n";
    } else {
      // A swap file of a GiB: its size and the pages where signatures live.
      const std::hash<std::string> h;
      o << " " << size << " Bytes, erste Seite " << std::hex << h(lesen(pfad, 0, 4096))
        << ", letzte Seite " << h(lesen(pfad, size - 4096, 4096)) << std::dec << "\n";
    }
  } else {
    o << " type " << (st.st_mode & S_IFMT) << "\n";
  }
  return o.str();
}

/// The trace's calls: name and line, in order.
struct Aufruf {
  std::string name;
  std::string zeile;
};

std::vector<Aufruf> aufrufe(const std::string& trace) {
  std::vector<Aufruf> out;
  std::istringstream in(trace);
  for (std::string zeile; std::getline(in, zeile);) {
    const auto klammer = zeile.find('(');
    // A call line starts with its name: `rename("a", "b") = 0` yields "rename". Lines without a
    // bracket, or with anything but lower-case letters, digits and underscores before it, are not
    // calls and are dropped.
    if (klammer == std::string::npos || klammer == 0) continue;
    const std::string name = zeile.substr(0, klammer);
    if (!std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) {
      continue;
    }
    out.push_back({name, zeile});
  }
  return out;
}

// Decides by name first, then for `write` by the descriptor and for the open calls by their flags,
// so that opening a file just to read it is no kill point.
bool aendert(const Aufruf& a) {
  if (kAendernd.contains(a.name) || kStart.contains(a.name)) return true;
  if (a.name == "write") {
    // The report on standard output and error is no change of the node.
    // (strace -y names the descriptor's file after its number.)
    for (const char* fd : {"write(1,", "write(1<", "write(2,", "write(2<"}) {
      // The comma or "<" after the digit matters: "write(1<" matches standard output, while
      // "write(12<" is another file and counts as a change.
      if (a.zeile.starts_with(fd)) return false;
    }
    return true;
  }
  if (kOeffnen.contains(a.name)) {
    for (const char* f : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"}) {
      if (a.zeile.find(f) != std::string::npos) return true;
    }
  }
  return false;
}

/// A fresh node directory `dir` with its skeleton.
Knoten skelett(const std::string& dir) {
  // `usr` is only named here, not created. laufen passes over it when it does not exist, so a case
  // without files of its own under /usr needs nothing.
  Knoten k{dir + "/wurzel", dir + "/zustand", dir + "/usr", {}};
  fs::create_directories(k.zustand);
  for (const char* d : {"/dev", "/proc", "/etc", "/fakes/bin", "/marlox", "/tmp"}) {
    fs::create_directories(k / d);
  }
  fs::permissions(k / "/tmp", fs::perms::all | fs::perms::sticky_bit);
  for (const char* d : kSystem) {
    std::error_code ec;
    const auto status = fs::symlink_status(d, ec);
    if (ec || !fs::exists(status)) continue;
    // Where /bin is a link to usr/bin, the link is copied and resolves inside the chroot to the
    // mounted /usr. Real directories become empty mount points; laufen makes the same distinction
    // with lstat.
    if (fs::is_symlink(status)) {
      fs::create_symlink(fs::read_symlink(d), k / d);
    } else {
      fs::create_directories(k / d);
    }
  }
  for (const char* e : kEtc) {
    std::error_code ec;
    // The error code is ignored, so a file this machine lacks is simply absent in the node.
    fs::copy_file(e, k / e, ec);
  }
  // Only a mount point: a file can be bind-mounted only onto an existing file.
  WriteFile(k / "/marlox/marloxctl", "", 0755);
  return k;
}

/// Runs marloxctl with `args` on the node, behind `vorsatz` (strace) when given.
RunOutcome laufen(const Knoten& k, const Fall& fall, const std::vector<std::string>& args,
                  const std::vector<std::string>& vorsatz) {
  // Quoted once and then joined with plain paths; the shell reads 'root'/usr as one word.
  const std::string r = quote(k.wurzel);
  // A failed mount ends the script here, so the command does not run on a half-built node.
  std::string s = "set -e\n";
  for (const char* d : kSystem) {
    struct stat st;
    if (::lstat(d, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    s += std::string("mount -o bind,ro ") + d + " " + r + d + "\n";
  }
  // The case's own files under /usr: each directory of them laid over the
  // machine's (overlayfs, read-only).
  std::error_code ec;
  // Has to come after the bind of /usr, since the mount points lie inside it; a directory can
  // therefore only be overlaid if the machine has /usr/<name> too. The left layer wins, so the
  // case's file hides the machine's of the same name.
  for (const auto& d : fs::directory_iterator(k.usr, ec)) {
    const std::string name = d.path().filename().string();
    s += "mount -t overlay overlay -o " + quote("lowerdir=" + d.path().string() + ":/usr/" + name) +
         " " + quote(k.wurzel + "/usr/" + name) + "\n";
  }
  s += "mount --bind /dev " + r + "/dev\n";
  s += "mount --bind /proc " + r + "/proc\n";
  // Comes after /proc, because these targets lie below it and would otherwise be covered by that
  // mount.
  for (const Bind& b : k.proc) s += "mount --bind " + quote(b.source) + " " + r + b.target + "\n";
  s += "mount --bind " + quote(MARLOX_BIN) + " " + r + "/marlox/marloxctl\n";
  s += "exec chroot " + r;
  for (const std::string& v : vorsatz) s += " " + quote(v);
  s += " /marlox/marloxctl";
  for (const std::string& a : args) s += " " + quote(a);
  // The shell opens these files before chroot starts, so both paths are paths outside the node.
  if (!fall.standardfehler.empty()) s += " 2>" + quote(fall.standardfehler);
  if (!fall.standardausgabe.empty()) s += " >" + quote(fall.standardausgabe);
  s += "\n";
  RunSpec aufruf;
  aufruf.argv = {PrivateMountNamespace(), "sh", "-c", s};
  aufruf.env = fall.env;
  // Set after the case's environment and so overrides a PATH given there. /fakes/bin comes first,
  // which lets the scripts of Knoten::Programm stand in for the real programs.
  aufruf.env["PATH"] = "/fakes/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  return RunProcess(aufruf);
}

/// Waits for every program the killed command left running (this process
/// is their subreaper).
void wartenAufWaisen() {
  for (;;) {
    // Blocks until waitpid reports that no child is left. It collects every child of this process,
    // not just those of the last run, and a program that never ends would hold it here. Orphans
    // arrive here only because Pruefen makes this process their subreaper.
    const pid_t p = ::waitpid(-1, nullptr, 0);
    if (p > 0 || (p < 0 && errno == EINTR)) continue;
    return;
  }
}

std::vector<std::string> strace(const std::string& extra) {
  // The trace is written inside the node, under /fakes, which kKeinZustand keeps out of the state.
  // Without -f only marloxctl itself is followed: calls of its child processes are neither listed
  // nor counted, and lines carry no process id before the name.
  std::vector<std::string> v = {"/usr/bin/strace", "-qq", "-y",         "-o",
                                "/fakes/trace",    "-e",  "signal=none"};
  if (!extra.empty()) {
    v.push_back("-e");
    v.push_back(extra);
  }
  return v;
}

std::string beschreibung(const RunOutcome& o) {
  std::ostringstream m;
  m << "Status " << o.status << ", Signal " << o.signal << ", stdout [" << o.out << "], stderr ["
    << o.err << "]";
  return m.str();
}

/// Hands `tun` each entry of the node's state (host path, name as `Zustand`
/// shows it): the entries under the root but for `ohne` and what is no state
/// (the copied files of this machine's /etc only `mit_etc`), then `zustand`'s.
void durchgehen(const Knoten& k, const std::vector<std::string>& ohne, bool mit_etc,
                const std::function<void(const std::string&, const std::string&)>& tun) {
  const fs::path wurzel = k.wurzel;
  for (auto it = fs::recursive_directory_iterator(wurzel); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = "/" + fs::relative(it->path(), wurzel).string();
    // The names in kKeinZustand count only directly under the root: /lib is skipped, /var/lib
    // stays part of the state.
    const bool oben = it.depth() == 0;
    if ((oben && kKeinZustand.contains(it->path().filename().string())) ||
        std::find(ohne.begin(), ohne.end(), rel) != ohne.end() ||
        (!mit_etc && std::find(std::begin(kEtc), std::end(kEtc), rel) != std::end(kEtc))) {
      // Skipping a directory skips all below it. Entries of `ohne` must match the whole path from
      // the node's root, such as "/var/log", without a slash at the end.
      it.disable_recursion_pending();
      continue;
    }
    tun(it->path().string(), rel);
  }
  for (const auto& e : fs::directory_iterator(k.zustand)) {
    tun(e.path().string(), "zustand:" + e.path().filename().string());
  }
}

/// `lauf` after the preview's agreement with it when the case has one;
/// what differs lands in `abweichung`.
RunOutcome vorschauUndLauf(const Knoten& k, const Fall& fall, std::string& abweichung,
                           const std::function<RunOutcome()>& lauf) {
  if (fall.vorschau.empty()) return lauf();
  RunOutcome o;
  // VorschauAbgleichen returns only the text of what differs, so the outcome of the run is also
  // kept in `o` for the caller.
  abweichung = VorschauAbgleichen(k, fall, [&] { return o = lauf(); });
  return o;
}

}  // namespace

void Knoten::Datei(const std::string& drin, const std::string& inhalt, int mode) const {
  WriteFile(*this / drin, inhalt, mode);
}

void Knoten::Programm(const std::string& name, const std::string& body) const {
  WriteScript(*this / "/fakes/bin", name, body);
}

// `drin` must begin with /usr: "/usr/lib/x" lands in `usr` + "/lib/x". It goes to this side tree
// because the read-only mount of the machine's /usr would hide a file put under the root.
void Knoten::Usr(const std::string& drin, const std::string& inhalt, int mode) const {
  WriteFile(usr + drin.substr(std::string("/usr").size()), inhalt, mode);
}

// Gives the /proc path a writable file behind it: "/proc/sys/vm/swappiness" is kept as
// "sys_vm_swappiness" in `zustand` and bound over the target by laufen. What the command writes
// there thus shows up in Zustand as "zustand:sys_vm_swappiness".
void Knoten::Proc(const std::string& ziel, const std::string& inhalt) {
  std::string datei = ziel.substr(std::string("/proc/").size());
  std::replace(datei.begin(), datei.end(), '/', '_');
  WriteFile(zustand + "/" + datei, inhalt);
  proc.push_back({zustand + "/" + datei, ziel});
}

int Ergebnis::Fallen() const {
  return static_cast<int>(std::count_if(punkte.begin(), punkte.end(),
                                        [](const Punkt& p) { return !p.fehler.empty(); }));
}

int Ergebnis::Abweichungen() const {
  return static_cast<int>(std::count_if(punkte.begin(), punkte.end(),
                                        [](const Punkt& p) { return !p.vorschau.empty(); }));
}

// Empty exactly when there is no failure and no deviation of the preview. A point with both gives
// two entries, each headed like "rename#2" and the traced call.
std::string Ergebnis::Bericht() const {
  std::string b;
  for (const std::string& f : fehler) b += f + "\n";
  for (const Punkt& p : punkte) {
    const std::string wo = p.name + "#" + std::to_string(p.nummer) + " " + p.aufruf + ": ";
    if (!p.fehler.empty()) b += wo + p.fehler + "\n";
    if (!p.vorschau.empty()) b += wo + "Vorschau: " + p.vorschau + "\n";
  }
  return b;
}

Knoten Bauen(const std::string& dir, const Fall& fall) {
  Knoten k = skelett(dir);
  fall.aufbauen(k);
  return k;
}

RunOutcome Laufen(const Knoten& k, const Fall& fall) { return laufen(k, fall, fall.args, {}); }

RunOutcome Laufen(const Knoten& k, const Fall& fall, const std::vector<std::string>& args) {
  return laufen(k, fall, args, {});
}

RunOutcome LaufenVerfolgt(const Knoten& k, const Fall& fall, const std::vector<std::string>& args) {
  return laufen(k, fall, args, strace(""));
}

bool Verfuegbar() { return MountNamespacesAvailable() && ::access("/usr/bin/strace", X_OK) == 0; }

std::string Zustand(const Knoten& k, const std::vector<std::string>& ohne) {
  std::vector<std::string> zeilen;
  durchgehen(k, ohne, false, [&zeilen](const std::string& pfad, const std::string& name) {
    zeilen.push_back(eintrag(pfad, name));
  });
  // Directory iteration has no fixed order; sorting makes the texts of two equal nodes equal.
  std::sort(zeilen.begin(), zeilen.end());
  std::string out;
  for (const std::string& z : zeilen) out += z;
  return out;
}

// Stricter than Zustand: inode and modification time are added and the copied /etc files included,
// so even a file rewritten with the same content differs.
Abbild Aufnehmen(const Knoten& k, const std::vector<std::string>& ohne) {
  Abbild a;
  durchgehen(k, ohne, true, [&a](const std::string& pfad, const std::string& name) {
    struct stat st;
    std::string e = eintrag(pfad, name);
    if (::lstat(pfad.c_str(), &st) == 0) {
      e += "  ino " + std::to_string(st.st_ino) + " mtime " + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    a[name] = std::move(e);
  });
  return a;
}

Ergebnis Pruefen(const Fall& fall) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  TempDir t;
  int n = 0;
  // Every node gets its own numbered directory, so nothing left behind by an earlier kill reaches
  // the next point.
  const auto frisch = [&] {
    Knoten k = skelett(t / ("knoten" + std::to_string(n++)));
    fall.aufbauen(k);
    return k;
  };

  Ergebnis e;
  std::vector<Aufruf> trace;
  {
    Knoten k = frisch();
    std::string vorschau;
    const RunOutcome o = vorschauUndLauf(k, fall, vorschau, [&] {
      const RunOutcome r = laufen(k, fall, fall.args, strace(""));
      // Programs still running in the background could change the node after the command has
      // ended, so the state is read only once they are gone.
      wartenAufWaisen();
      return r;
    });
    if (!vorschau.empty()) e.fehler.push_back("die Vorschau auf dem frischen Knoten: " + vorschau);
    if (o.status != 0) {
      e.fehler.push_back("der Lauf ohne Abbruch endet mit " + beschreibung(o));
      // Without a successful reference run there is no expected state, so no kill points are
      // tried.
      return e;
    }
    trace = aufrufe(ReadFile(k / "/fakes/trace"));
    e.soll = Zustand(k, fall.ohne);
    // On the finished node a further run must succeed and change nothing.
    const RunOutcome zweiter = laufen(k, fall, fall.args, {});
    wartenAufWaisen();
    if (zweiter.status != 0 || Zustand(k, fall.ohne) != e.soll) {
      e.fehler.push_back("ein zweiter Lauf ohne Abbruch ändert etwas: " + beschreibung(zweiter) +
                         "\n" + Zustand(k, fall.ohne));
    }
  }

  std::map<std::string, int> zaehler;
  std::set<std::pair<std::string, int>> gesehen;
  bool nachStart = false;
  for (const Aufruf& a : trace) {
    // Counts every call of a name, also those that are no kill point, because strace's `when=`
    // counts the same way. For a read-only openat, an openat with O_CREAT and a rename, the points
    // are openat#2 and rename#1.
    const int nummer = ++zaehler[a.name];
    const bool punkt = aendert(a) || nachStart;
    // Makes the next call a point whatever it is, which covers a command that dies just after
    // starting a child.
    nachStart = kStart.contains(a.name);
    if (!punkt || !gesehen.insert({a.name, nummer}).second) continue;
    e.punkte.push_back({a.zeile, a.name, nummer, "", ""});
  }

  for (Punkt& p : e.punkte) {
    Knoten k = frisch();
    const RunOutcome o =
        laufen(k, fall, fall.args,
               strace("inject=" + p.name + ":signal=KILL:when=" + std::to_string(p.nummer)));
    wartenAufWaisen();
    // The kill shows either as a signal or, when a process in between passes it on, as status 128
    // + 9 = 137. Anything else means the run never reached that call, for example because it made
    // fewer of them than the reference run.
    if (o.signal != SIGKILL && o.status != 128 + SIGKILL) {
      p.fehler = "nicht abgebrochen: " + beschreibung(o);
      continue;
    }
    const RunOutcome wieder = vorschauUndLauf(k, fall, p.vorschau, [&] {
      const RunOutcome r = laufen(k, fall, fall.args,
                                  fall.vorschau.empty() ? std::vector<std::string>{} : strace(""));
      wartenAufWaisen();
      return r;
    });
    if (wieder.status != 0) {
      p.fehler = "der Lauf danach endet mit " + beschreibung(wieder);
      continue;
    }
    // The names in the text are relative to the node, so it can be compared with the reference
    // run's although the two lie in different directories.
    if (const std::string ist = Zustand(k, fall.ohne); ist != e.soll) {
      p.fehler = "anderer Zustand nach dem Lauf danach (" + beschreibung(wieder) + "):\n" + ist;
    }
  }
  return e;
}

}  // namespace marlox::testing::killpunkte
