// The registry of this version's migration steps: one registration each,
// and the wrappers that hand each step the node's own paths.
#include "wanderung/schritte.h"

#include "crowdsec/crowdsec.h"
#include "nginx/nginx.h"
#include "swap/swap.h"
#include "wanderung/intern.h"
#include "wanderung/wanderung.h"

namespace marlox::wanderung::detail {

namespace {

/// The plan restarts rspamd: its settings are read anew then.
bool startetRspamdNeu(const plan::Plan& plan) {
  for (const plan::Aktion& a : plan.aktionen) {
    if (a.art == plan::Art::kAusfuehren && a.programm == "systemctl" &&
        a.args == shell::Args{"try-restart", "rspamd"}) {
      return true;
    }
  }
  return false;
}

}  // namespace

plan::Plan redisNurSocketPlanen(const redis::Pfade& redis, const mail::Pfade& mail) {
  plan::Plan plan = redis::StandardinstanzPlanen(redis, redis::kSocketFrist);
  if (!plan.fehler.ok()) return plan;
  // rspamd's settings are reached only when the Redis part succeeded, and
  // then the drop-in is in place: rspamd goes to the socket.
  plan::Plan rspamd = mail::RspamdRedisPlanen(mail, true, startetRspamdNeu(plan));
  // A settings file that cannot be read stops the step before the Redis
  // part changes anything.
  if (!rspamd.fehler.ok()) return rspamd;
  for (plan::Aktion& a : rspamd.aktionen) plan.aktionen.push_back(std::move(a));
  return plan;
}

Report redisNurSocket(const redis::Pfade& redis, const mail::Pfade& mail, const Lauf& lauf) {
  return plan::Ausfuehren(redisNurSocketPlanen(redis, mail), lauf);
}

namespace {

Report selbsttestAufDemNode(const Lauf& lauf) { return selbsttest(osrelease::Pfade{}, lauf); }
plan::Plan nginxDateigrenze(const Lauf&) { return nginx::DateigrenzePlanen(nginx::Pfade{}); }
plan::Plan swapdatei(const Lauf&) { return swap::Planen(swap::Pfade{}); }
plan::Plan redisNurSocketAufDemNode(const Lauf&) {
  return redisNurSocketPlanen(redis::Pfade{}, mail::Pfade{});
}
plan::Plan crowdsecKollektionen(const Lauf&) {
  return crowdsec::KollektionenPlanen(crowdsec::Pfade{});
}

Register build() {
  Register reg;
  anmelden(reg, {"W-001-selbsttest",
                 "Prüft den Weg von der Control Plane bis zum Node und meldet, worauf er läuft.",
                 true, selbsttestAufDemNode, nullptr, false});
  anmelden(reg, {"W-002-nginx-dateigrenze",
                 "Hebt die Dateigrenze von nginx auf 65535 an und startet ihn dafür neu. Je Domain "
                 "hält der Masterprozess zwei Protokolle offen; mit der Vorgabe 1024 bricht der "
                 "Reload ab rund 400 Domains ab, und nginx behält still die alte Konfiguration.",
                 true, nullptr, nginxDateigrenze});
  anmelden(reg, {"W-003-swapdatei",
                 "Legt auf einem Node ohne Swap die Swapdatei /marlox.swap an (ein Viertel des "
                 "Arbeitsspeichers, 1 bis 4 GiB), trägt sie in /etc/fstab ein und setzt "
                 "vm.swappiness auf 10. Ohne Swap beendet der Kernel bei der ersten Lastspitze "
                 "einen Prozess, meist den größten.",
                 true, nullptr, swapdatei});
  anmelden(reg, {"W-006-redis-nur-socket",
                 "Schließt den Port 6379 der Redis-Instanz der Distribution und lässt sie nur noch "
                 "an /run/redis/redis-server.sock lauschen (redis:redis, 0660). rspamd kommt über "
                 "die Gruppe redis heran, kein Kunde. Bisher konnte jeder Kunde über Terminal oder "
                 "PHP die Daten von rspamd lesen und ändern.",
                 true, nullptr, redisNurSocketAufDemNode});
  anmelden(reg,
           {"W-007-crowdsec-kollektionen",
            "Richtet fehlende CrowdSec-Kollektionen aus dem Hub ein -- auf bestehenden Nodes "
            "crowdsecurity/dovecot -- und lädt CrowdSec neu. Ohne sie sperrt CrowdSec nicht, wer "
            "über IMAP oder POP3 Passwörter rät. Ein Node ohne CrowdSec bleibt unverändert.",
            true, nullptr, crowdsecKollektionen});
  return reg;
}

// Filled by code at program start. Initialisers of globals in other source files must not call
// registry(), since the order between source files is not fixed.
const Register kRegister = build();

}  // namespace

const Register& registry() { return kRegister; }

}  // namespace marlox::wanderung::detail
