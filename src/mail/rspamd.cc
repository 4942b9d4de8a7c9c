#include <chrono>

#include "base/files.h"
#include "base/paths.h"
#include "mail/mail.h"
#include "redis/redis.h"

namespace marlox::mail {

using namespace std::chrono_literals;

std::string redisConf(bool nur_socket) {
  std::string conf(files::kVerwaltet);
  conf += "\n# Gemeinsamer Redis fuer Bayes, Versand-Grenze und Greylisting.\n";
  conf += "servers = \"";
  conf += nur_socket ? kSocketAdresse : kTcpAdresse;
  conf += "\";\ntimeout = 2s;\n";
  return conf;
}

bool RspamdAvailable() { return shell::Exists("rspamadm"); }

shell::Result CheckRspamd() { return shell::Run(60s, "rspamadm", {"configtest"}); }

Report RspamdRedisNachziehen(const Pfade& p, const redis::Pfade& redis) {
  Report r;
  const std::string datei = paths::Join({p.rspamd_lokal, "redis.conf"});
  const Expected<std::string> frueher = files::ReadFile(datei);
  if (!frueher || !frueher->starts_with(files::kVerwaltet) || !RspamdAvailable()) {
    r.Line("Rspamd ist auf diesem Node nicht von Marlox eingerichtet; nichts zu tun.");
    return r;
  }
  const bool nur_socket = redis::StandardAbgesichert(redis);
  const std::string gewuenscht = redisConf(nur_socket);
  if (*frueher == gewuenscht) {
    r.Line(datei + " steht bereits richtig.");
    return r;
  }
  if (Status e = files::ReplaceFile(datei, gewuenscht, 0644); !e.ok()) return {"", e};
  r.Line(datei + " zeigt jetzt auf " + std::string(nur_socket ? kSocketAdresse : kTcpAdresse) +
         ".");
  const shell::Result test = CheckRspamd();
  if (!test.OK()) {
    r.text += test.Output();
    // Through a temporary file as well: rewritten in place, a full disk would
    // cut the earlier file off part-way. This way the file is either the
    // earlier one again or still the complete new one.
    if (Status e = files::ReplaceFile(datei, *frueher, 0644); !e.ok()) {
      r.error = Error::Wrap(
          "rspamadm configtest lehnt die neue redis.conf ab; die vorherige ließ sich nicht "
          "zurückschreiben: ",
          e.error().CauseOrSelf());
      return r;
    }
    r.error = Error("rspamadm configtest lehnt die neue redis.conf ab; die vorherige gilt weiter");
    return r;
  }
  if (!shell::Record(r, shell::Systemd(60s, {"try-restart", "rspamd"}),
                     "rspamd ließ sich nicht neu starten")) {
    return r;
  }
  r.Line("rspamd neu gestartet.");
  return r;
}

}  // namespace marlox::mail
