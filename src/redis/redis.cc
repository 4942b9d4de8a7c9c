#include "redis/redis.h"

#include <sys/stat.h>
#include <unistd.h>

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

/// Whether a colon-separated account file has an entry named `name` with at
/// least `felder` fields. Comments, blank lines and the "+"/"-" entries of
/// the old NIS compatibility syntax name nobody.
bool kontoVorhanden(const std::string& datei, std::string_view name, std::size_t felder) {
  if (name.empty()) return false;
  const Expected<std::string> inhalt = files::ReadFile(datei);
  if (!inhalt) return false;
  for (std::string_view zeile : text::Split(*inhalt, '\n')) {
    while (!zeile.empty() && (zeile.front() == ' ' || zeile.front() == '\t'))
      zeile.remove_prefix(1);
    if (zeile.empty() || zeile.front() == '#' || zeile.front() == '+' || zeile.front() == '-') {
      continue;
    }
    const std::vector<std::string_view> teile = text::Split(zeile, ':');
    if (teile.size() >= felder && teile[0] == name) return true;
  }
  return false;
}

}  // namespace

bool benutzerVorhanden(const Pfade& p, std::string_view name) {
  return kontoVorhanden(p.passwd, name, 7);
}
bool gruppeVorhanden(const Pfade& p, std::string_view name) {
  return kontoVorhanden(p.group, name, 4);
}

std::string rspamdBenutzer(const Pfade& p) {
  for (const char* name : {"_rspamd", "rspamd"}) {
    if (benutzerVorhanden(p, name)) return name;
  }
  return "";
}

bool standardSocketAntwortet(const Pfade& p) {
  const std::string& socket = p.socket;
  if (shell::Exists("redis-cli")) {
    const shell::Result r = shell::Run(5s, "redis-cli", {"-s", socket, "ping"});
    return r.OK() && text::TrimSpace(r.Stdout) == "PONG";
  }
  struct stat st;
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool aufSocketWarten(const Pfade& p, std::chrono::nanoseconds frist) {
  const auto ende = std::chrono::steady_clock::now() + frist;
  for (;;) {
    if (standardSocketAntwortet(p)) return true;
    if (std::chrono::steady_clock::now() > ende) return false;
    std::this_thread::sleep_for(kSocketPause);
  }
}

void zuruecksetzen(const Pfade& p, const std::optional<std::string>& frueher) {
  const std::string datei = DropinDatei(p);
  if (frueher) {
    // Through a temporary file: on a full disk the drop-in stays whole (the
    // new one) instead of being cut short in the middle of the earlier one.
    struct stat st;
    const mode_t mode = ::stat(datei.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    (void)files::ReplaceFile(datei, *frueher, mode);
  } else {
    ::unlink(datei.c_str());
  }
}

}  // namespace detail
}  // namespace marlox::redis
