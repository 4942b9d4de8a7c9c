// The lookups behind the Redis step: the drop-in in place, the account
// files, and the server answering at its socket.
#include "redis/redis.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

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

namespace {

/// The socket exists as a Unix socket (a link to one counts).
bool socketDa(const std::string& socket) {
  struct stat st;
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool pong(const shell::Result& r) { return r.OK() && text::TrimSpace(r.Stdout) == "PONG"; }

}  // namespace

bool standardSocketAntwortet(const Pfade& p) {
  if (shell::Exists("redis-cli"))
    return pong(shell::Run(5s, "redis-cli", {"-s", p.socket, "ping"}));
  return socketDa(p.socket);
}

plan::Aktion socketPruefung(const Pfade& p, std::chrono::nanoseconds frist) {
  plan::Aktion a;
  a.art = plan::Art::kPruefen;
  a.was = "redis-server antwortet an " + p.socket;
  if (shell::Exists("redis-cli")) {
    a.programm = "redis-cli";
    a.args = {"-s", p.socket, "ping"};
    a.frist = 5s;
    a.gilt = pong;
  } else {
    a.pruefung = [socket = p.socket](const Lauf&) { return plan::Befund{socketDa(socket), ""}; };
  }
  a.ausgabe = plan::Ausgabe::kKeine;
  a.warten = frist;
  a.pause = kSocketPause;
  return a;
}

}  // namespace detail
}  // namespace marlox::redis
