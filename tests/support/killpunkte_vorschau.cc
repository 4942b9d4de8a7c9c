// The preview of a step held against the run that follows it, on whatever
// node the case or a kill left: what the preview names is what the run does.
#include <algorithm>
#include <set>
#include <sstream>
#include <string_view>

#include "support/killpunkte.h"

namespace marlox::testing::killpunkte {
namespace {

/// systemctl's verbs that start a unit (before which the run clears the
/// unit's failed state, a call the preview may leave out).
const std::set<std::string> kStartend = {"start", "restart", "try-restart", "reload-or-restart",
                                         "try-reload-or-restart"};

std::vector<std::string> woerter(const std::string& zeile) {
  std::vector<std::string> w;
  std::istringstream in(zeile);
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

/// The first word of a systemctl call that is no option.
std::string verb(const std::vector<std::string>& w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (!w[i].starts_with('-')) return w[i];
  }
  return "";
}

/// True for a call that only asks (the preview may make these).
bool lesend(const std::string& aufruf) {
  const std::vector<std::string> w = woerter(aufruf);
  if (w.empty()) return true;
  const std::string& p = w[0];
  if (p == "id" || p == "findmnt" || p == "systemd-detect-virt") return true;
  if (p == "systemctl") {
    const std::string v = verb(w);
    return v == "is-active" || v == "show" || v == "status" || v == "is-enabled" || v == "cat";
  }
  if (p == "redis-cli") return w.back() == "ping";
  if (p == "cscli") return w.size() > 2 && w[1] == "collections" && w[2] == "list";
  if (p == "rspamadm") return w.size() > 1 && w[1] == "configtest";
  return false;
}

/// The calls of the fakes' logs from `ab` (the sizes of the logs before) on.
std::vector<std::string> aufrufeSeit(const Knoten& k, const Fall& fall,
                                     const std::vector<std::size_t>& ab) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < fall.aufrufe.size(); ++i) {
    const std::string log = ReadFileIfAny(k / fall.aufrufe[i]);
    std::istringstream in(log.substr(std::min(ab[i], log.size())));
    for (std::string z; std::getline(in, z);) out.push_back(z);
  }
  return out;
}

std::vector<std::size_t> logGroessen(const Knoten& k, const Fall& fall) {
  std::vector<std::size_t> g;
  for (const std::string& log : fall.aufrufe) g.push_back(ReadFileIfAny(k / log).size());
  return g;
}

/// The changing programs of a run, as the preview names them: a
/// reset-failed of the unit a start names next is the runner's own.
std::vector<std::string> aendernde(const std::vector<std::string>& aufrufe) {
  std::vector<std::string> a;
  for (const std::string& x : aufrufe) {
    if (!lesend(x)) a.push_back(x);
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::vector<std::string> w = woerter(a[i]);
    if (w.size() == 3 && w[0] == "systemctl" && w[1] == "reset-failed" && i + 1 < a.size()) {
      const std::vector<std::string> n = woerter(a[i + 1]);
      if (!n.empty() && n[0] == "systemctl" && kStartend.contains(verb(n)) &&
          std::find(n.begin(), n.end(), w[2]) != n.end()) {
        continue;
      }
    }
    out.push_back(a[i]);
  }
  return out;
}

/// A preview's command line as the fakes log it: the shell quoting taken
/// off, the words joined by blanks.
std::string ungequotet(const std::string& zeile) {
  std::string out;
  bool in_quote = false;
  for (std::size_t i = 0; i < zeile.size(); ++i) {
    const char c = zeile[i];
    if (c == '\'' && !in_quote) {
      in_quote = true;
    } else if (c == '\'' && in_quote) {
      in_quote = false;
    } else if (c == '\\' && !in_quote && i + 1 < zeile.size()) {
      out.push_back(zeile[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

/// What a preview's output names.
struct Genannt {
  std::set<std::string> dateien;
  std::vector<std::string> programme;
  int aenderungen = 0;
  std::string letzte;
};

Genannt lesenVorschau(const std::string& aus) {
  Genannt g;
  std::istringstream in(aus);
  const auto nach = [](const std::string& z, const std::string& vorn) {
    return z.starts_with(vorn) ? std::optional(z.substr(vorn.size())) : std::nullopt;
  };
  for (std::string z; std::getline(in, z);) {
    g.letzte = z;
    if (auto p = nach(z, "würde schreiben: ")) {
      g.dateien.insert(*p);
    } else if (auto a = nach(z, "würde anlegen: ")) {
      g.dateien.insert(a->substr(0, a->rfind(" (")));
    } else if (auto e = nach(z, "würde entfernen: ")) {
      g.dateien.insert(*e);
    } else if (auto x = nach(z, "würde ausführen: ")) {
      g.programme.push_back(ungequotet(*x));
    } else {
      continue;
    }
    ++g.aenderungen;
  }
  return g;
}

std::string liste(const std::vector<std::string>& v) {
  std::string s = "[";
  for (const std::string& x : v) s += (s.size() > 1 ? " | " : "") + x;
  return s + "]";
}

std::string liste(const std::set<std::string>& v) {
  return liste(std::vector<std::string>(v.begin(), v.end()));
}

/// The entries that differ between two snapshots, as lines.
std::string unterschiede(const Abbild& vorher, const Abbild& nachher) {
  std::string out;
  for (const auto& [pfad, e] : vorher) {
    const auto it = nachher.find(pfad);
    if (it == nachher.end()) {
      out += "  weg: " + e;
    } else if (it->second != e) {
      out += "  vorher: " + e + "  nachher: " + it->second;
    }
  }
  for (const auto& [pfad, e] : nachher) {
    if (!vorher.contains(pfad)) out += "  neu: " + e;
  }
  return out;
}

/// A string argument of a trace line from `pos` (at its opening quote) on,
/// its escapes resolved; `pos` ends after it.
std::string zeichenkette(const std::string& z, std::size_t& pos) {
  std::string out;
  for (++pos; pos < z.size() && z[pos] != '"'; ++pos) {
    if (z[pos] != '\\' || pos + 1 >= z.size()) {
      out.push_back(z[pos]);
      continue;
    }
    const char c = z[++pos];
    if (c == 'x' && pos + 2 < z.size()) {
      out.push_back(static_cast<char>(std::stoi(z.substr(pos + 1, 2), nullptr, 16)));
      pos += 2;
    } else if (c >= '0' && c <= '7') {
      std::size_t n = 0;
      while (n < 3 && pos + n < z.size() && z[pos + n] >= '0' && z[pos + n] <= '7') ++n;
      out.push_back(static_cast<char>(std::stoi(z.substr(pos, n), nullptr, 8)));
      pos += n - 1;
    } else {
      out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
    }
  }
  ++pos;
  return out;
}

/// The paths a call's arguments name, each taken with the directory before
/// it (`3</etc>, "x"` is /etc/x; an absolute path stands for itself).
std::vector<std::string> pfade(const std::string& z) {
  std::vector<std::string> out;
  std::string dir = "/";
  for (std::size_t i = z.find('('); i != std::string::npos && i < z.size();) {
    if (z[i] == '<') {
      const auto zu = z.find('>', i);
      if (zu == std::string::npos) break;
      dir = z.substr(i + 1, zu - i - 1);
      i = zu + 1;
    } else if (z[i] == '"') {
      const std::string pfad = zeichenkette(z, i);
      out.push_back(pfad.starts_with('/') ? pfad : (dir == "/" ? "" : dir) + "/" + pfad);
    } else {
      ++i;
    }
  }
  return out;
}

/// The node lock: every changing run takes it, the preview none. It is the
/// command's, not the step's, and no preview names it.
constexpr std::string_view kSperre = "/run/marlox/marloxctl.lock";

/// The files a run changed as the preview names them: a file's temporary
/// name beside it ("<file>.marlox-neu[.<pid>]", made and renamed by the
/// write of the file, or a killed write's leftover that it clears) counts
/// as the file, unless the preview names it itself; the lock is left out.
std::set<std::string> alsGenannt(const std::set<std::string>& geaendert,
                                 const std::set<std::string>& genannt) {
  constexpr std::string_view kNeu = ".marlox-neu";
  std::set<std::string> out;
  for (const std::string& pfad : geaendert) {
    if (pfad == kSperre) continue;
    const auto neu = pfad.rfind(kNeu);
    const bool temporaer =
        neu != std::string::npos && !genannt.contains(pfad) &&
        (neu + kNeu.size() == pfad.size() ||
         (pfad[neu + kNeu.size()] == '.' &&
          pfad.find_first_not_of("0123456789", neu + kNeu.size() + 1) == std::string::npos));
    out.insert(temporaer ? pfad.substr(0, neu) : pfad);
  }
  return out;
}

std::string ausgabe(const RunOutcome& o) {
  return "Status " + std::to_string(o.status) + ", stdout [" + o.out + "], stderr [" + o.err + "]";
}

}  // namespace

std::set<std::string> SelbstGeaendert(const Knoten& k) {
  std::set<std::string> out;
  std::istringstream in(ReadFileIfAny(k / "/fakes/trace"));
  for (std::string z; std::getline(in, z);) {
    // "<name>(<arguments>) = <result>", the result aligned with blanks.
    const auto gleich = z.rfind(" = ");
    if (gleich == std::string::npos || z.compare(gleich + 3, 1, "-") == 0) continue;
    const std::string name = z.substr(0, z.find('('));
    const std::vector<std::string> p = pfade(z.substr(0, gleich));
    if (name == "open" || name == "openat" || name == "creat") {
      bool schreibend = name == "creat";
      for (const char* f : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"}) {
        schreibend = schreibend || z.find(f) != std::string::npos;
      }
      if (schreibend && !p.empty()) out.insert(p.front());
    } else if (name.starts_with("rename") || name == "truncate" || name == "unlink" ||
               (name == "unlinkat" && z.find("AT_REMOVEDIR") == std::string::npos)) {
      out.insert(p.begin(), p.end());
    }
  }
  return out;
}

std::string VorschauAbgleichen(const Knoten& k, const Fall& fall,
                               const std::function<RunOutcome()>& lauf) {
  const std::vector<std::string> args = {"wanderung", "vorschau", fall.vorschau};
  std::string fehler;
  const Abbild vorher = Aufnehmen(k, fall.aufrufe);
  const std::vector<std::size_t> logs = logGroessen(k, fall);
  const RunOutcome v = LaufenVerfolgt(k, fall, args);
  if (const std::string u = unterschiede(vorher, Aufnehmen(k, fall.aufrufe)); !u.empty()) {
    fehler += "die Vorschau hat den Knoten geändert:\n" + u;
  }
  if (const std::set<std::string> g = SelbstGeaendert(k); !g.empty()) {
    fehler +=
        "die Vorschau hat Dateien zum Schreiben geöffnet, umbenannt oder entfernt: " + liste(g) +
        "\n";
  }
  const std::vector<std::string> gefragt = aufrufeSeit(k, fall, logs);
  if (const std::vector<std::string> a = aendernde(gefragt); !a.empty()) {
    fehler += "die Vorschau hat Programme gestartet, die ändern: " + liste(a) + "\n";
  }
  const Genannt g = lesenVorschau(v.out);
  const bool stimmig =
      (v.status == 3 && g.aenderungen > 0 &&
       g.letzte ==
           "Der Lauf würde " + std::to_string(g.aenderungen) + " Änderung(en) vornehmen.") ||
      (v.status == 0 && g.aenderungen == 0 && g.letzte.starts_with("Nichts zu tun: "));
  if (!stimmig) fehler += "die Vorschau endet anders: " + ausgabe(v) + "\n";

  const std::vector<std::size_t> logs_lauf = logGroessen(k, fall);
  const RunOutcome o = lauf();
  if (o.status != 0) return fehler;  // the caller reports the run itself
  const std::set<std::string> dateien = alsGenannt(SelbstGeaendert(k), g.dateien);
  if (dateien != g.dateien) {
    fehler += "die Vorschau nennt die Dateien " + liste(g.dateien) + ", der Lauf ändert " +
              liste(dateien) + "\n";
  }
  const std::vector<std::string> gestartet = aendernde(aufrufeSeit(k, fall, logs_lauf));
  if (gestartet != g.programme) {
    fehler += "die Vorschau nennt die Programme " + liste(g.programme) + ", der Lauf startet " +
              liste(gestartet) + "\n";
  }
  const RunOutcome zweite = Laufen(k, fall, args);
  if (zweite.status != 0 || lesenVorschau(zweite.out).letzte.rfind("Nichts zu tun: ", 0) != 0) {
    fehler += "die Vorschau nach dem Lauf hat noch zu tun: " + ausgabe(zweite) + "\n";
  }
  if (!fehler.empty()) fehler += "Vorschau: " + ausgabe(v) + "\n";
  return fehler;
}

}  // namespace marlox::testing::killpunkte
