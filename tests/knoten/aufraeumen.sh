# The log cleanup through the shipped unit on the booted node: a node tree
# where each thing the cleanup may remove lies beside one it must leave,
# two starts of marlox-logs-aufraeumen.service under the node's systemd, and
# the timer enabled. Sourced by tests/knoten/lauf.

einheit=marlox-logs-aufraeumen.service
jetzt=$(date +%s)

# datei PATH BYTES AGE_DAYS: a file of that size, last modified that long ago.
datei() {
  mkdir -p "$(dirname "$1")"
  head -c "$2" /dev/zero >"$1"
  touch -d "@$((jetzt - $3 * 86400))" "$1"
}

# knotenbaum: the tree the cleanup works on, as the agent and the
# subscriptions' users left it; directories belong to their users and are
# closed to others, as on a node.
knotenbaum() {
  local wf=$R/opt/wildfly/standalone/log subs=$R/var/log/marlox/subscriptions st=$R/var/lib/marlox i
  mkdir -p "$st"
  cat >"$st/protokolle.json" <<'JSON'
{"_": "MANAGED BY MARLOX - DO NOT EDIT", "hinweis": "vom Agent geschrieben",
 "aufbewahrung": {"enabled": true, "keepDays": 7, "compress": true, "maxMb": 100,
                  "journalKeepDays": 14, "wildflyKeepDays": 3},
 "verzeichnisse": ["/var/log/marlox/subscriptions/s1/lebt.example"]}
JSON
  datei "$wf/server.log" 100 10             # the live file
  datei "$wf/server.log.2020-01-01" 1000 10 # rotated and old: goes
  datei "$wf/audit.log.1" 2048 10           # goes
  datei "$wf/gc.log.0.current" 512 10       # goes
  datei "$wf/server.log.2099-12-31" 100 0   # young
  datei "$wf/server.log.old" 100 10         # no digit after the dot
  datei "$wf/archiv/server.log.1" 100 10    # in a subdirectory
  mkdir "$wf/boot.log.1"                    # a directory of a rotated name
  touch -d "@$((jetzt - 10 * 86400))" "$wf/boot.log.1"
  chown -R "$wildfly_uid:$wildfly_uid" "$R/opt/wildfly"
  chmod -R u=rwX,g=rX,o= "$R/opt/wildfly"

  datei "$subs/s1/lebt.example/access.log" 100 30 # known to the agent
  datei "$subs/s1/weg.example/access.log" 100 10  # an orphan: goes
  datei "$subs/s1/weg.example/access.log.1" 200 10
  datei "$subs/s1/weg.example/error.log.2.gz" 300 10
  datei "$subs/s1/fremd.example/access.log" 100 10 # a file not of ours
  datei "$subs/s1/fremd.example/README" 100 10
  mkdir -p "$subs/s2/leer.example"                  # empty: goes
  datei "$subs/s2/jung.example/access.log" 100 1    # not old enough
  datei "$subs/s2/unter.example/access.log" 100 10  # holds a directory
  mkdir "$subs/s2/unter.example/alt"
  datei "$subs/s2/notiz.txt" 100 10                 # a file two levels down
  # The customer's orphan is closed to everyone but the customer.
  chown -R "$kunde_uid:$kunde_uid" "$subs/s1/weg.example"
  chmod 0700 "$subs/s1/weg.example"
  chmod 0600 "$subs/s1/weg.example"/*

  for i in $(seq -w 1 22); do datei "$st/staging/stand-$i/manifest.json" 10 40; done
  for i in 1 2 3; do datei "$st/rollback/stand-$i/manifest.json" 10 40; done
  datei "$st/staging/stand-00" 10 40 # a file, not a state
}

baum() { (cd "$R" && find opt/wildfly var/log/marlox var/lib/marlox | LC_ALL=C sort); }

# starten [LETZTE]: one start of the unit; $tmp/journal then holds what
# the run wrote to the journal, up to a line that matches LETZTE (by default
# the summary).
starten() {
  local marke i letzte=${1:-'^Zusammen: '}
  marke=$(journal_marke)
  lauf systemctl start "$einheit"
  # The journal reads the run's output from a stream; the summary ends it.
  for ((i = 0; i < 50; i++)); do
    knoten journalctl -q -o export --after-cursor="$marke" | awk -v einheit="_SYSTEMD_UNIT=$einheit" '
      /^$/ { if (treffer) print meldung; treffer = 0; next }
      $0 == einheit { treffer = 1 }
      /^MESSAGE=/ { meldung = substr($0, 9) }
      END { if (treffer) print meldung }' >"$tmp/journal"
    grep -q -- "$letzte" "$tmp/journal" && break
    sleep 0.1
  done
}

logs_aufraeumen() {
  # A node without log rotation has no retention file: the unit is skipped,
  # not failed, and a run by hand still reports the missing file.
  rm -f "$R/var/lib/marlox/protokolle.json"
  lauf systemctl start "$einheit"
  ergebnis "Ohne Aufbewahrungsdatei: systemctl start $einheit" 0 /dev/null
  gleich "Ohne Aufbewahrungsdatei: die Einheit ist übersprungen" \
    <(knoten systemctl show -p ConditionResult -p Result -p ExecMainStatus "$einheit" | sort) \
    <(zeilen ConditionResult=no ExecMainStatus=0 Result=success)
  lauf marloxctl logs aufraeumen
  status_ist "Ohne Aufbewahrungsdatei: von Hand Status 1 und die zwei Zeilen" 1 \
    "Die Aufbewahrung ist nicht bekannt: /var/lib/marlox/protokolle.json ist nicht lesbar -- open /var/lib/marlox/protokolle.json: no such file or directory
Es wurde nichts entfernt. Die Datei entsteht beim nächsten Rollout, sobald die Rotation eingeschaltet ist."

  knotenbaum
  local vor nach erster zweiter
  vor=$(baum)
  starten
  cp "$tmp/journal" "$tmp/journal1"
  ergebnis "Aufräumen: systemctl start $einheit" 0 /dev/null
  gleich "Aufräumen: Ergebnis der Einheit" <(knoten systemctl show -p Result -p ExecMainStatus "$einheit") \
    <(zeilen Result=success ExecMainStatus=0)
  erster=(
    "WildFly: entferne gedrehte Protokolle älter als 3 Tage."
    "  entfernt: /opt/wildfly/standalone/log/audit.log.1 (2.0 KiB)"
    "  entfernt: /opt/wildfly/standalone/log/gc.log.0.current (512 B)"
    "  entfernt: /opt/wildfly/standalone/log/server.log.2020-01-01 (1000 B)"
    "Verwaiste Verzeichnisse: prüfe gegen 1 bekannte Verzeichnis(se)."
    "  /var/log/marlox/subscriptions/s1/fremd.example bleibt: \"README\" stammt nicht von Marlox."
    "  entfernt: /var/log/marlox/subscriptions/s1/weg.example (600 B)"
    "  entfernt: /var/log/marlox/subscriptions/s2/leer.example (0 B)"
    "  /var/log/marlox/subscriptions/s2/unter.example bleibt: es liegt ein Unterverzeichnis darin (alt)."
    "Alte Staging- und Rollback-Stände beschnitten (die letzten 20 bleiben)."
    "Zusammen: 5 Datei(en), 4.1 KiB frei geworden."
  )
  gleich "Aufräumen: der Bericht steht im Journal" "$tmp/journal1" <(zeilen "${erster[@]}")
  nach=$(baum)
  gleich "Aufräumen: genau das Erlaubte ist fort, nichts hinzugekommen" \
    <(LC_ALL=C comm -3 <(echo "$vor") <(echo "$nach")) <(zeilen \
      opt/wildfly/standalone/log/audit.log.1 \
      opt/wildfly/standalone/log/gc.log.0.current \
      opt/wildfly/standalone/log/server.log.2020-01-01 \
      var/lib/marlox/staging/stand-01 \
      var/lib/marlox/staging/stand-01/manifest.json \
      var/lib/marlox/staging/stand-02 \
      var/lib/marlox/staging/stand-02/manifest.json \
      var/log/marlox/subscriptions/s1/weg.example \
      var/log/marlox/subscriptions/s1/weg.example/access.log \
      var/log/marlox/subscriptions/s1/weg.example/access.log.1 \
      var/log/marlox/subscriptions/s1/weg.example/error.log.2.gz \
      var/log/marlox/subscriptions/s2/leer.example)

  starten
  zweiter=(
    "${erster[0]}" "${erster[4]}" "${erster[5]}" "${erster[8]}" "${erster[9]}"
    "Zusammen: 0 Datei(en), 0 B frei geworden."
  )
  gleich "Aufräumen, zweiter Start: Status 0, nichts entfernt" \
    <(echo "Status $status"; cat "$tmp/journal"; baum) <(echo "Status 0"; zeilen "${zweiter[@]}"; echo "$nach")

  lauf systemctl enable --now marlox-logs-aufraeumen.timer
  gleich "Zeitgeber: systemctl enable --now" \
    <(echo "Status $status"; knoten systemctl is-enabled marlox-logs-aufraeumen.timer
      knoten systemctl is-active marlox-logs-aufraeumen.timer) <(zeilen "Status 0" enabled active)
  knoten systemctl list-timers --all --no-legend --no-pager >"$tmp/zeitgeber"
  wahr "Zeitgeber: in systemctl list-timers, startet $einheit" \
    grep -E "marlox-logs-aufraeumen\.timer +$einheit" "$tmp/zeitgeber"
}
