# The migration steps on the booted node. Each step runs as a node process
# with the installed tool; what it did is checked from outside the tool: the
# files it wrote, what systemd and the kernel say of the services, and the
# services' own tools. Sourced by tests/knoten/lauf.

# ergebnis NAME STATUS ERWARTET [STDERR]: the step's last run ended with
# STATUS, wrote exactly STDERR (none unless given) to standard error, and its
# report ($aus) holds exactly the bytes of ERWARTET.
ergebnis() {
  local erwartet fehlertext
  erwartet=$(cat "$3"; printf x)
  fehlertext=$(cat "$err")
  if [[ $status == "$2" && $fehlertext == "${4:-}" ]] && cmp -s "$aus" <(printf '%s' "${erwartet%x}"); then
    gut "$1"
  else
    schlecht "$1" "Status $status (erwartet $2)" "Standardfehler: $fehlertext" \
      "Bericht gegen Erwartung:" "$(diff <(printf '%s' "${erwartet%x}") "$aus")"
  fi
}

selbsttest() {
  local kern i
  kern=$(knoten uname -r)
  for i in 1 2; do
    bericht W-001-selbsttest
    ergebnis "W-001 Lauf $i: meldet den Node und ändert nichts" 0 <(zeilen \
      "Distribution: debian bookworm" \
      "Architektur:  $(dpkg --print-architecture)" \
      "Kernel:       $kern" \
      "Es wurde nichts verändert.")
  done
}

# In a container the host provides swap: the step refuses and leaves the
# node as it was (with the refusal for swap that is already there where the
# host has some; the kernel's counters are the host's).
swapdatei() {
  local fstab swap_mib erwartet
  fstab=$(sha256sum <"$R/etc/fstab")
  swap_mib=$(knoten awk '$1 == "SwapTotal:" { print int($2 / 1024) }' /proc/meminfo)
  if ((swap_mib > 0)); then
    erwartet="Swap ist bereits eingerichtet ($swap_mib MiB). Es wurde nichts verändert."
  else
    erwartet="Der Node läuft in einem Container (systemd-nspawn). Swap richtet dort der Wirt ein. Es wurde nichts verändert."
  fi
  bericht W-003-swapdatei
  ergebnis "W-003 lehnt im Container ab" 0 <(zeilen "$erwartet")
  if [[ ! -e $R/marlox.swap && ! -e $R/etc/sysctl.d/90-marlox-swap.conf && $(sha256sum <"$R/etc/fstab") == "$fstab" ]]; then
    gut "W-003 keine Swapdatei, /etc/fstab und sysctl.d unverändert"
  else
    schlecht "W-003 keine Swapdatei, /etc/fstab und sysctl.d unverändert" \
      "$(ls -l "$R/marlox.swap" "$R/etc/sysctl.d/90-marlox-swap.conf" 2>&1)" "$(cat "$R/etc/fstab")"
  fi
}

# open_files PID: soft and hard open-file limit of a node process.
open_files() { knoten awk '/^Max open files/ { print $4, $5 }' "/proc/$1/limits"; }

# nginx_grenze: the open-file limit nginx can get on this node. Without
# CAP_SYS_RESOURCE systemd cannot raise the hard limit above the one the
# node was started with, and sets the closest it can.
nginx_grenze() {
  local hart
  hart=$(awk '/^Max open files/ { print $5 }' "/proc/$pid1/limits")
  if [[ $hart =~ ^[0-9]+$ ]] && ((hart < 65535)); then echo "$hart"; else echo 65535; fi
}

# dateigrenze_dropin: the drop-in of W-002, one line per argument.
dateigrenze_dropin() {
  zeilen "${1-}# MANAGED BY MARLOX - DO NOT EDIT" \
    "${1-}# Je Domain zwei Protokolldateien; der Masterprozess oeffnet sie bei" \
    "${1-}# jedem Reload. Mit der Vorgabe 1024 bricht er ab rund 400 Domains ab." \
    "${1-}[Service]" \
    "${1-}LimitNOFILE=65535"
}

nginx_dateigrenze() {
  local pfad=/etc/systemd/system/nginx.service.d/marlox-dateigrenze.conf
  local grenze vorher nachher zweiter
  grenze=$(nginx_grenze)

  # The preview names the drop-in with its diff and both systemctl calls,
  # and changes nothing.
  vorher=$(hauptprozess nginx)
  vorschau W-002-nginx-dateigrenze
  ergebnis "W-002 Vorschau vorher: Drop-in als Diff, daemon-reload, Neustart" 3 <(
    zeilen "würde schreiben: $pfad" "--- /dev/null" "+++ $pfad" "@@ -0,0 +1,5 @@"
    dateigrenze_dropin +
    zeilen "würde ausführen: systemctl daemon-reload" "würde ausführen: systemctl restart nginx" \
      "Der Lauf würde 3 Änderung(en) vornehmen.")
  gleich "W-002 Vorschau: kein Drop-in, nginx läuft weiter" \
    <([[ -e $R$pfad ]] && echo "Drop-in da"; hauptprozess nginx) <(zeilen "$vorher")

  bericht W-002-nginx-dateigrenze
  ergebnis "W-002 Lauf 1: schreibt den Drop-in und startet nginx neu" 0 <(zeilen \
    "$pfad geschrieben (LimitNOFILE=65535)." \
    "nginx neu gestartet; Grenze jetzt $grenze.")
  gleich "W-002 Drop-in byte für byte" "$R$pfad" <(dateigrenze_dropin)
  gleich "W-002 Rechte von Drop-in und Verzeichnis" <(stat -c '%a %U' "$R$pfad" "$(dirname "$R$pfad")") \
    <(zeilen "644 root" "755 root")
  gleich "W-002 systemctl show -p LimitNOFILE nginx" <(knoten systemctl show -p LimitNOFILE nginx) \
    <(zeilen "LimitNOFILE=65535")
  nachher=$(hauptprozess nginx)
  gleich "W-002 nginx neu gestartet, Masterprozess mit $grenze offenen Dateien" \
    <(knoten systemctl is-active nginx; [[ $nachher != "$vorher" ]] && echo neuer Prozess; open_files "$nachher") \
    <(zeilen active "neuer Prozess" "$grenze $grenze")

  # With the full limit nothing is left to do; where the host clamps it, the
  # running master stays below 65535 and every run restarts nginx again.
  if ((grenze == 65535)); then
    zweiter="Der laufende nginx hat die Grenze bereits (65535)."
  else
    zweiter="nginx neu gestartet; Grenze jetzt $grenze."
  fi
  bericht W-002-nginx-dateigrenze
  ergebnis "W-002 Lauf 2: Drop-in steht bereits richtig" 0 <(zeilen "$pfad steht bereits richtig." "$zweiter")
  if ((grenze == 65535)); then
    gleich "W-002 Lauf 2 lässt nginx laufen" <(hauptprozess nginx) <(zeilen "$nachher")
  fi

  # Done: nothing left to do, but where the host clamps the limit the
  # restart that every run makes.
  nachher=$(hauptprozess nginx)
  vorschau W-002-nginx-dateigrenze
  if ((grenze == 65535)); then
    ergebnis "W-002 Vorschau nachher: nichts zu tun" 0 \
      <(zeilen "Nichts zu tun: Der laufende nginx hat die Grenze bereits (65535).")
  else
    ergebnis "W-002 Vorschau nachher: nur der Neustart, den die Grenze des Wirts verlangt" 3 \
      <(zeilen "würde ausführen: systemctl restart nginx" "Der Lauf würde 1 Änderung(en) vornehmen.")
  fi
  gleich "W-002 Vorschau nachher lässt nginx laufen" <(hauptprozess nginx) <(zeilen "$nachher")
}

# The managed settings file of rspamd as the platform writes it, for TCP or
# for the socket.
rspamd_redis() {
  zeilen "# MANAGED BY MARLOX - DO NOT EDIT" \
    "# Gemeinsamer Redis fuer Bayes, Versand-Grenze und Greylisting." \
    "servers = \"$1\";" \
    "timeout = 2s;"
}

# The Redis drop-in as the platform writes it.
redis_dropin() {
  zeilen "# MANAGED BY MARLOX - DO NOT EDIT" \
    "# Kein TCP-Port: localhost ist auf einem Hosting-Node keine Grenze." \
    "# Der Socket gehoert redis:redis mit 0660; hinein kommt nur, wer in" \
    "# der Gruppe redis ist -- rspamd, kein Kunde (E-239)." \
    "[Service]" \
    "ExecStart=" \
    "ExecStart=/usr/bin/redis-server /etc/redis/redis.conf --supervised systemd --daemonize no --port 0 --unixsocket /run/redis/redis-server.sock --unixsocketperm 660"
}

# redis_vorschau ID: the preview of the step ID; $aus then holds it without the
# line of the step's purpose.
redis_vorschau() {
  lauf marloxctl wanderung vorschau "$1"
  if [[ $(head -n1 "$aus") != "$1: "?* ]]; then
    schlecht "$1 Vorschau: die erste Zeile nennt den Zweck" "$(head -n1 "$aus")"
  fi
  tail -n +2 "$aus" >"$tmp/rest"
  mv "$tmp/rest" "$aus"
}

# ping_als USER: what the node's Redis answers that user at the socket.
ping_als() { knoten -p "User=$1" redis-cli -s /run/redis/redis-server.sock ping 2>&1 | head -n1; }

# tcp_6379: the node's listeners on port 6379, one a line.
tcp_6379() { knoten ss -Hltn 'sport = :6379' | awk '{ print $4 }'; }

redis_nur_socket() {
  local pfad=/etc/systemd/system/redis-server.service.d/marlox-nur-socket.conf
  local conf=/etc/rspamd/local.d/redis.conf redis rspamd gid
  local socket=/run/redis/redis-server.sock
  # A node as the platform set it up so far: Redis on TCP, rspamd's managed
  # settings pointing there, rspamd's user not in group redis.
  rspamd_redis 127.0.0.1:6379 >"$R$conf"
  [[ -n $(tcp_6379) ]] && gut "W-006 vorher: Redis lauscht auf 6379" ||
    schlecht "W-006 vorher: Redis lauscht auf 6379" "$(knoten ss -Hltn)"

  # The preview first: every change of the run with its diff, nothing done.
  redis=$(hauptprozess redis-server)
  rspamd=$(hauptprozess rspamd)
  redis_vorschau W-006-redis-nur-socket
  ergebnis "W-006 Vorschau: was der Lauf tun wird, mit dem Diff des Drop-ins" 3 <(
    zeilen "würde schreiben: $pfad" "--- /dev/null" "+++ $pfad" "@@ -0,0 +1,7 @@"
    redis_dropin | sed 's/^/+/'
    zeilen "würde ausführen: systemctl daemon-reload" \
      "würde ausführen: usermod -aG redis _rspamd" \
      "würde ausführen: systemctl restart redis-server" \
      "würde prüfen: redis-server antwortet an $socket" \
      "würde ausführen: systemctl try-restart rspamd" \
      "würde schreiben: $conf" "--- $conf" "+++ $conf" "@@ -1,4 +1,4 @@" \
      " # MANAGED BY MARLOX - DO NOT EDIT" \
      " # Gemeinsamer Redis fuer Bayes, Versand-Grenze und Greylisting." \
      "-servers = \"127.0.0.1:6379\";" "+servers = \"$socket\";" " timeout = 2s;" \
      "würde prüfen: rspamadm configtest nimmt $conf an" \
      "würde ausführen: systemctl try-restart rspamd" \
      "Der Lauf würde 7 Änderung(en) vornehmen.")
  gleich "W-006 Vorschau ändert nichts: kein Drop-in, Redis auf 6379, dieselben Prozesse, keine Gruppe" \
    <([[ -e $R$pfad ]] && echo "Drop-in da"; [[ -n $(tcp_6379) ]] && echo "6379 offen"
      hauptprozess redis-server; hauptprozess rspamd; cat "$R$conf"
      knoten id -nG _rspamd | tr ' ' '\n' | grep -x redis || true) \
    <(zeilen "6379 offen" "$redis" "$rspamd"; rspamd_redis 127.0.0.1:6379)

  bericht W-006-redis-nur-socket
  ergebnis "W-006 Lauf 1: Drop-in, Gruppe, Neustarts, rspamd auf den Socket" 0 <(zeilen \
    "$pfad geschrieben (kein TCP-Port, Socket $socket)." \
    "_rspamd ist jetzt in der Gruppe redis." \
    "redis-server neu gestartet; antwortet an $socket, Port 6379 ist zu." \
    "rspamd neu gestartet, damit die Gruppe redis gilt." \
    "$conf zeigt jetzt auf $socket." \
    "rspamd neu gestartet.")
  gleich "W-006 Drop-in byte für byte" "$R$pfad" <(redis_dropin)
  gleich "W-006 Redis: PONG am Socket (redis:redis 0660), nichts auf 6379" \
    <(knoten redis-cli -s "$socket" ping; knoten stat -c '%A %U:%G' "$socket"; tcp_6379) \
    <(zeilen PONG "srw-rw---- redis:redis")
  # The group must hold for the running rspamd, not only in /etc/group.
  gid=$(knoten getent group redis | cut -d: -f3)
  rspamd=$(hauptprozess rspamd)
  gleich "W-006 rspamd läuft in der Gruppe redis und erreicht den Socket, ein Kunde nicht" \
    <(knoten awk -v g="$gid" '/^Groups:/ { for (i = 2; i <= NF; i++) if ($i == g) print "Gruppe redis" }' "/proc/$rspamd/status"
      ping_als _rspamd; ping_als kunde1 | grep -o 'Permission denied') \
    <(zeilen "Gruppe redis" PONG "Permission denied")
  gleich "W-006 rspamd-Einstellungen zeigen auf den Socket" "$R$conf" <(rspamd_redis "$socket")
  # Without a network rspamd cannot resolve its fuzzy servers and says so on
  # standard error; the configuration itself must pass.
  lauf rspamadm configtest
  gleich "W-006 rspamadm configtest" <(echo "Status $status"; cat "$aus") <(zeilen "Status 0" "syntax OK")
  knoten rspamadm configdump redis >"$tmp/dump" 2>&1
  wahr "W-006 rspamadm configdump redis nennt den Socket" grep -qF "servers = \"$socket\";" "$tmp/dump"

  redis=$(hauptprozess redis-server)
  rspamd=$(hauptprozess rspamd)
  bericht W-006-redis-nur-socket
  ergebnis "W-006 Lauf 2: nichts zu tun" 0 <(zeilen \
    "$pfad steht bereits richtig." \
    "redis-server antwortet bereits am Socket." \
    "$conf steht bereits richtig.")
  gleich "W-006 Lauf 2 startet weder Redis noch rspamd neu" \
    <(hauptprozess redis-server; hauptprozess rspamd) <(zeilen "$redis" "$rspamd")
  redis_vorschau W-006-redis-nur-socket
  ergebnis "W-006 Vorschau nach dem Lauf: nichts zu tun" 0 <(zeilen "Nichts zu tun: $conf steht bereits richtig.")

  redis_zuruecknehmen
}

# A Redis that cannot answer at the socket (it wants a password): the step
# puts the drop-in back as it found it, absent or with an operator's own
# bytes, and Redis is back on TCP; rspamd's settings stay untouched.
redis_zuruecknehmen() {
  local pfad=/etc/systemd/system/redis-server.service.d/marlox-nur-socket.conf
  local conf=/etc/rspamd/local.d/redis.conf fall
  grep -q '^requirepass ' "$R/etc/redis/redis.conf" || echo 'requirepass marlox-knoten' >>"$R/etc/redis/redis.conf"
  for fall in fehlt eigener; do
    if [[ $fall == fehlt ]]; then rm -f "$R$pfad"; else zeilen "[Service]" "LimitNOFILE=10032" >"$R$pfad"; fi
    cp "$R$pfad" "$tmp/dropin-vorher" 2>/dev/null || rm -f "$tmp/dropin-vorher"
    rspamd_redis 127.0.0.1:6379 >"$R$conf"
    knoten systemctl daemon-reload
    knoten systemctl restart redis-server

    bericht W-006-redis-nur-socket
    status_ist "W-006 Rücknahme ($fall): Status 1 und der Fehler" 1 \
      "redis-server antwortet nach dem Neustart nicht an /run/redis/redis-server.sock"
    gleich "W-006 Rücknahme ($fall): Bericht nennt Drop-in und Rücknahme" \
      <(head -n1 "$aus"; grep -x 'redis-server kam nicht am Socket hoch; der vorherige Stand wird wieder eingesetzt.' "$aus") \
      <(zeilen "$pfad geschrieben (kein TCP-Port, Socket /run/redis/redis-server.sock)." \
        "redis-server kam nicht am Socket hoch; der vorherige Stand wird wieder eingesetzt.")
    if [[ $fall == fehlt ]]; then
      [[ ! -e $R$pfad ]] && gut "W-006 Rücknahme ($fall): Drop-in wieder entfernt" ||
        schlecht "W-006 Rücknahme ($fall): Drop-in wieder entfernt" "$(cat "$R$pfad")"
    else
      gleich "W-006 Rücknahme ($fall): Drop-in wieder mit seinen Bytes" "$R$pfad" "$tmp/dropin-vorher"
    fi
    gleich "W-006 Rücknahme ($fall): Redis wieder auf TCP, rspamd unberührt" \
      <(knoten systemctl is-active redis-server; [[ -n $(tcp_6379) ]] && echo "6379 offen"
        knoten -E REDISCLI_AUTH=marlox-knoten redis-cli -h 127.0.0.1 -p 6379 ping; cat "$R$conf") \
      <(zeilen active "6379 offen" PONG; rspamd_redis 127.0.0.1:6379)
  done
}

# alle_vorschauen: `wanderung vorschau` alone, on the node the steps left,
# says of each step in the list's order what its own preview says: a step
# without a plan changes nothing, one with nothing to do is done (W-003 in a
# container: not applicable, with its reason), a change or a failure the
# same; its status is 1 if one would fail, else 3 if one would change, else 0.
alle_vorschauen() {
  local kennung zeile erwartet=() soll=0 schritte w002=erledigt
  # The step's command without an identifier names them all (status 2).
  schritte=$({ knoten marloxctl wanderung 2>&1 || true; } | sed -n 's/^Bekannt: //p' | sed 's/, / /g')
  for kennung in $schritte; do
    vorschau "$kennung"
    zeile=$(tail -n1 "$aus")
    case $zeile in
      "Nichts zu tun: der Schritt ändert nichts.") zeile="ändert nichts" ;;
      "Nichts zu tun: "*)
        if [[ $kennung == W-003-swapdatei ]]; then
          zeile="nicht anwendbar: ${zeile#Nichts zu tun: }"
        else
          zeile=erledigt
        fi
        ;;
      "Der Lauf würde scheitern: "*) zeile="würde scheitern: ${zeile#Der Lauf würde scheitern: }" soll=1 ;;
      "Der Lauf würde "*)
        zeile="würde ${zeile#Der Lauf würde }" zeile=${zeile%.}
        ((soll == 1)) || soll=3
        ;;
    esac
    erwartet+=("$kennung: $zeile")
  done
  vorschau
  ergebnis "Vorschau aller Schritte: je Schritt eine Zeile wie seine eigene Vorschau, Status $soll" \
    "$soll" <(zeilen "${erwartet[@]}")
  # The node as the steps left it: nothing would fail, W-007 is done, and
  # W-002 too unless the host clamps its limit.
  (($(nginx_grenze) == 65535)) || w002="würde 1 Änderung(en) vornehmen"
  gleich "Vorschau aller Schritte: fünf Schritte, W-007 erledigt, W-002 bis auf die Grenze des Wirts" \
    <(wc -l <"$aus"; grep -x -e "W-002-nginx-dateigrenze: .*" -e "W-007-crowdsec-kollektionen: .*" "$aus"
      grep -c 'würde scheitern' "$aus" || true) \
    <(zeilen 5 "W-002-nginx-dateigrenze: $w002" "W-007-crowdsec-kollektionen: erledigt" 0)
}
