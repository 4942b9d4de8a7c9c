# W-006 and W-007 on the booted node, interrupted at a chosen point: a
# systemctl in front of the node's own (first on the PATH of the node's
# processes) signals the tool, its parent, when the tool asks for the
# restart or reload that follows the step's change. A real Redis answers at
# once, so no wait could be hit by timing. Sourced by tests/knoten/lauf.

vorschalt=/usr/local/sbin/systemctl

# vorschalten "VERB UNIT" SIGNAL WEITER: at that call the tool gets SIGNAL;
# with WEITER the call then goes on to the node's systemctl, without it the
# call does nothing (the tool is gone before it could learn more).
vorschalten() {
  local weiter='exit 0'
  [[ -n ${3:-} ]] && weiter='exec /usr/bin/systemctl "$@"'
  printf '#!/bin/sh\nif [ "$1 $2" = "%s" ]; then kill -%s "$PPID"; %s; fi\nexec /usr/bin/systemctl "$@"\n' \
    "$1" "$2" "$weiter" >"$R$vorschalt"
  chmod 0755 "$R$vorschalt"
}
nicht_vorschalten() { rm -f "$R$vorschalt"; }

# redis_auf_tcp: the node's Redis as the platform found it, on TCP, without
# a password and without a drop-in of the step; rspamd pointing at TCP.
redis_auf_tcp() {
  sed -i '/^requirepass /d' "$R/etc/redis/redis.conf"
  rm -f "$R/etc/systemd/system/redis-server.service.d/marlox-nur-socket.conf"
  rspamd_redis 127.0.0.1:6379 >"$R/etc/rspamd/local.d/redis.conf"
  knoten systemctl daemon-reload
  knoten systemctl restart redis-server
}

redis_abbruch() {
  local pfad=/etc/systemd/system/redis-server.service.d/marlox-nur-socket.conf
  local socket=/run/redis/redis-server.sock conf=/etc/rspamd/local.d/redis.conf gid rspamd
  redis_auf_tcp

  # SIGTERM when the tool restarts redis-server onto the new drop-in. The
  # ended systemctl's note runs straight into the line of the undo.
  vorschalten "restart redis-server" TERM weiter
  bericht W-006-redis-nur-socket
  nicht_vorschalten
  status_ist "W-006 SIGTERM beim Neustart: Status 143 und die Meldung" 143 "Abgebrochen durch SIGTERM."
  gleich "W-006 SIGTERM beim Neustart: Bericht nennt Drop-in und Rücknahme" \
    <(head -n1 "$aus"; grep -o 'redis-server kam nicht am Socket hoch; der vorherige Stand wird wieder eingesetzt.$' "$aus") \
    <(zeilen "$pfad geschrieben (kein TCP-Port, Socket $socket)." \
      "redis-server kam nicht am Socket hoch; der vorherige Stand wird wieder eingesetzt.")
  gleich "W-006 SIGTERM beim Neustart: kein Drop-in, Redis antwortet auf TCP wie vorher, rspamd unberührt" \
    <([[ -e $R$pfad ]] && echo "Drop-in da"; knoten systemctl is-active redis-server
      knoten redis-cli -h 127.0.0.1 -p 6379 ping; cat "$R$conf") \
    <(zeilen active PONG; rspamd_redis 127.0.0.1:6379)
  bericht W-006-redis-nur-socket
  status_ist "W-006 nach SIGTERM: der nächste Lauf gelingt" 0
  gleich "W-006 nach SIGTERM: Redis nur am Socket" <(knoten redis-cli -s "$socket" ping; tcp_6379) <(zeilen PONG)

  # SIGKILL between the change and the restart: the next ordinary run
  # finishes what the killed one left.
  redis_auf_tcp
  vorschalten "restart redis-server" KILL
  bericht W-006-redis-nur-socket
  nicht_vorschalten
  wahr "W-006 SIGKILL vor dem Neustart: der Lauf endet ohne Erfolg" test "$status" -ne 0
  bericht W-006-redis-nur-socket
  status_ist "W-006 nach SIGKILL: der nächste Lauf gelingt" 0
  gid=$(knoten getent group redis | cut -d: -f3)
  rspamd=$(hauptprozess rspamd)
  gleich "W-006 nach SIGKILL: Redis nur am Socket, rspamd in der Gruppe redis erreicht ihn" \
    <(knoten redis-cli -s "$socket" ping; tcp_6379; cat "$R$conf"
      knoten awk -v g="$gid" '/^Groups:/ { for (i = 2; i <= NF; i++) if ($i == g) print "Gruppe redis" }' "/proc/$rspamd/status"
      ping_als _rspamd) \
    <(zeilen PONG; rspamd_redis "$socket"; zeilen "Gruppe redis" PONG)
}

crowdsec_abbruch() {
  local marke
  knoten cscli collections remove crowdsecurity/dovecot >/dev/null 2>&1
  vorschalten "reload-or-restart crowdsec" KILL
  bericht W-007-crowdsec-kollektionen
  nicht_vorschalten
  wahr "W-007 SIGKILL vor dem Neuladen: der Lauf endet ohne Erfolg" test "$status" -ne 0
  wahr "W-007 SIGKILL vor dem Neuladen: die Marke bleibt" test -e "$R/var/lib/marlox/offen/W-007-crowdsec-kollektionen"
  # The preview names what the next run does: the reload, the mark that goes.
  marke=$(journal_marke)
  vorschau W-007-crowdsec-kollektionen
  ergebnis "W-007 nach SIGKILL: die Vorschau nennt das Neuladen und die Marke, die geht" 3 <(zeilen \
    "würde ausführen: systemctl reload-or-restart crowdsec" \
    "würde entfernen: /var/lib/marlox/offen/W-007-crowdsec-kollektionen" \
    "Der Lauf würde 2 Änderung(en) vornehmen.")
  bericht W-007-crowdsec-kollektionen
  ergebnis "W-007 nach SIGKILL: der nächste Lauf lädt neu" 0 <(zeilen \
    "Ein früherer Lauf endete vor dem Neuladen; CrowdSec wird jetzt neu geladen." "CrowdSec neu geladen.")
  gleich "W-007 nach SIGKILL: Kollektionen eingerichtet, CrowdSec neu geladen, keine Marke" \
    <(eingerichtet | grep -xF crowdsecurity/dovecot; neu_geladen "$marke"
      [[ -e $R/var/lib/marlox/offen/W-007-crowdsec-kollektionen ]] && echo Marke) \
    <(zeilen crowdsecurity/dovecot 1)
  vorschau W-007-crowdsec-kollektionen
  ergebnis "W-007 nach SIGKILL und Lauf: die Vorschau hat nichts zu tun" 0 \
    <(zeilen "Nichts zu tun: Alle Kollektionen sind eingerichtet. Es wurde nichts verändert.")
}
