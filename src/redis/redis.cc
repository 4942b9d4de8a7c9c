#include "redis/redis.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "redis/intern.h"
#include "shell/shell.h"

namespace marlox::redis {

using namespace std::chrono_literals;

std::string DropinDatei(const Pfade& p) {
  return paths::Join({p.dropin_verzeichnis, "marlox-nur-socket.conf"});
}

bool StandardAbgesichert(const Pfade& p) {
  const Expected<std::string> inhalt = files::ReadFile(DropinDatei(p));
  return inhalt && *inhalt == kDropin;
}

bool Available(const Pfade& p) {
  struct stat st;
  return ::stat(p.server.c_str(), &st) == 0;
}

bool HatGruppe(std::string_view id_ausgabe, std::string_view gruppe) {
  for (std::string_view wort : text::Fields(id_ausgabe)) {
    if (wort == gruppe) return true;
  }
  return false;
}

namespace detail {
namespace {

/// The fields of the entry named `name` with at least `felder` fields in a
/// colon-separated account file; none when there is no such entry. Comments,
/// blank lines and the "+"/"-" entries of the old NIS compatibility syntax
/// name nobody.
std::optional<std::vector<std::string>> konto(const std::string& datei, std::string_view name,
                                              std::size_t felder) {
  if (name.empty()) return std::nullopt;
  const Expected<std::string> inhalt = files::ReadFile(datei);
  if (!inhalt) return std::nullopt;
  for (std::string_view zeile : text::Split(*inhalt, '\n')) {
    while (!zeile.empty() && (zeile.front() == ' ' || zeile.front() == '\t'))
      zeile.remove_prefix(1);
    if (zeile.empty() || zeile.front() == '#' || zeile.front() == '+' || zeile.front() == '-') {
      continue;
    }
    const std::vector<std::string_view> teile = text::Split(zeile, ':');
    if (teile.size() >= felder && teile[0] == name) {
      return std::vector<std::string>(teile.begin(), teile.end());
    }
  }
  return std::nullopt;
}

bool kontoVorhanden(const std::string& datei, std::string_view name, std::size_t felder) {
  return konto(datei, name, felder).has_value();
}

/// A plain decimal number, nothing else.
std::optional<unsigned long> nummer(std::string_view s) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

bool benutzerVorhanden(const Pfade& p, std::string_view name) {
  return kontoVorhanden(p.passwd, name, 7);
}
bool gruppeVorhanden(const Pfade& p, std::string_view name) {
  return kontoVorhanden(p.group, name, 4);
}

std::optional<unsigned long> gruppenNummer(const Pfade& p, std::string_view name) {
  const auto felder = konto(p.group, name, 4);
  if (!felder) return std::nullopt;
  return nummer((*felder)[2]);
}

bool prozessHatGruppe(std::string_view status, unsigned long gid) {
  for (std::string_view zeile : text::Split(status, '\n')) {
    if (!zeile.starts_with("Groups:")) continue;
    for (std::string_view wort : text::Fields(zeile.substr(7))) {
      if (nummer(wort) == gid) return true;
    }
    return false;
  }
  return false;
}

std::string rspamdBenutzer(const Pfade& p) {
  for (const char* name : {"_rspamd", "rspamd"}) {
    if (benutzerVorhanden(p, name)) return name;
  }
  return "";
}

bool standardSocketAntwortet(const Pfade& p, const shell::Abbruch& abbruch) {
  const std::string& socket = p.socket;
  if (shell::Exists("redis-cli")) {
    const shell::Result r = shell::Run(5s, "redis-cli", {"-s", socket, "ping"}, abbruch);
    return r.OK() && text::TrimSpace(r.Stdout) == "PONG";
  }
  struct stat st;
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool aufSocketWarten(const Pfade& p, std::chrono::nanoseconds frist,
                     const shell::Abbruch& abbruch) {
  const auto ende = std::chrono::steady_clock::now() + frist;
  for (;;) {
    if (standardSocketAntwortet(p, abbruch)) return true;
    if (abbruch.Da() || std::chrono::steady_clock::now() > ende) return false;
    // The pause in short pieces, so a signal ends the wait at once.
    for (auto bis = std::chrono::steady_clock::now() + kSocketPause;
         !abbruch.Da() && std::chrono::steady_clock::now() < bis;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void zuruecksetzen(const Pfade& p, const std::optional<std::string>& frueher) {
  const std::string datei = DropinDatei(p);
  if (frueher) {
    // Through a temporary file: on a full disk the drop-in stays whole (the
    // new one) instead of being cut short in the middle of the earlier one.
    const files::Replacement dropin[] = {{datei, *frueher, 0644}};
    (void)files::ReplaceWhole(dropin);
  } else if (::unlink(datei.c_str()) == 0) {
    (void)files::SyncDir(p.dropin_verzeichnis);
  }
}

}  // namespace detail
}  // namespace marlox::redis
