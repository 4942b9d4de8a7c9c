# One changing run at a time on the booted node: W-007 held at its reload
# (a systemctl in front of the node's own waits there until the test lets
# it go) while the timer's service and a second step start; both end at
# once with the refusal in the journal and on standard error, and the held
# step then ends as it would alone. Sourced by tests/knoten/lauf, after the
# cleanup has its retention file.

sperre_des_nodes() {
  local marke=/var/lib/marlox/offen/W-007-crowdsec-kollektionen halter i zeile erster
  rm -f "$R/var/tmp/halter" "$R/var/tmp/weiter"
  printf '#!/bin/sh\nif [ "$1 $2" = "reload-or-restart crowdsec" ]; then\n  echo "$PPID" >/var/tmp/halter\n  i=0; while [ ! -e /var/tmp/weiter ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nfi\nexec /usr/bin/systemctl "$@"\n' \
    >"$R$vorschalt"
  chmod 0755 "$R$vorschalt"
  # The mark of a run that ended before its reload: this run reloads.
  mkdir -p "$R$(dirname "$marke")"
  echo "CrowdSec ist noch neu zu laden." >"$R$marke"
  (
    s=0
    knoten marloxctl wanderung W-007-crowdsec-kollektionen >"$tmp/halter.aus" 2>"$tmp/halter.err" || s=$?
    echo "$s" >"$tmp/halter.status"
  ) &
  erster=$!
  for ((i = 0; i < 300; i++)); do [[ -s $R/var/tmp/halter ]] && break; sleep 0.1; done
  halter=$(cat "$R/var/tmp/halter" 2>/dev/null || true)
  wahr "Sperre: W-007 hält den Node beim Neuladen" test -n "$halter"
  zeile="Auf diesem Node arbeitet gerade ein anderer Lauf von marloxctl (PID $halter). Es wurde nichts verändert."

  starten '^Auf diesem Node'
  gleich "Sperre: der Dienst des Zeitgebers endet sofort mit Status 1 und der Zeile im Journal" \
    <(echo "Status $status"; knoten systemctl show -p Result -p ExecMainStatus "$einheit"; cat "$tmp/journal") \
    <(zeilen "Status 1" Result=exit-code ExecMainStatus=1 "$zeile")
  lauf marloxctl wanderung W-002-nginx-dateigrenze
  status_ist "Sperre: ein zweiter Schritt von Hand endet sofort mit Status 1" 1 "$zeile"
  gleich "Sperre: beide haben nichts verändert, der erste hält noch" \
    <(cat "$aus"; [[ -e $tmp/halter.status ]] && echo "der erste ist fertig"; cat "$R$marke") \
    <(echo "CrowdSec ist noch neu zu laden.")

  touch "$R/var/tmp/weiter"
  wait "$erster" || true
  nicht_vorschalten
  gleich "Sperre: der erste Lauf endet wie allein" \
    <(cat "$tmp/halter.status" "$tmp/halter.err"; tail -n +2 "$tmp/halter.aus"; [[ -e $R$marke ]] && echo Marke) \
    <(zeilen 0 "Ein früherer Lauf endete vor dem Neuladen; CrowdSec wird jetzt neu geladen." \
      "CrowdSec neu geladen.")
  starten
  gleich "Sperre: danach läuft der Dienst des Zeitgebers allein durch" \
    <(echo "Status $status"; knoten systemctl show -p Result -p ExecMainStatus "$einheit"; tail -n1 "$tmp/journal") \
    <(zeilen "Status 0" Result=success ExecMainStatus=0 "Zusammen: 0 Datei(en), 0 B frei geworden.")
  rm -f "$R/var/tmp/halter" "$R/var/tmp/weiter"
}
