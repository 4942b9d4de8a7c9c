# W-007 on the booted node, with cscli and CrowdSec as Debian ships them and
# a hub of the node's own. Sourced by tests/knoten/lauf.

# cscli downloads what it installs from the hub's CDN, over HTTPS only.
hub_name=hub-cdn.crowdsec.net

# hub_aufsetzen: the node resolves the hub's name to its own loopback, where
# openssl serves the offline copy of the hub that Debian's package ships,
# under a certificate of a CA made for this run, which the node trusts.
hub_aufsetzen() {
  local pki=$lauf_dir/pki
  mkdir -p "$pki"
  (
    cd "$pki"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Marlox Testknoten CA' \
      -keyout ca.key -out ca.crt
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$hub_name" -keyout hub.key -out hub.csr
    openssl x509 -req -in hub.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile <(echo "subjectAltName=DNS:$hub_name") -out hub.crt
  ) >"$pki/log" 2>&1
  cp "$pki/ca.crt" "$R/usr/local/share/ca-certificates/marlox-testknoten.crt"
  mkdir -p "$R/srv/hub"
  cp "$pki/hub.crt" "$pki/hub.key" "$R/srv/"
  cp -a "$R/usr/share/crowdsec/hub" "$R/srv/hub/master"
  echo "127.0.0.1 $hub_name" >>"$R/etc/hosts"
  # Without a branch cscli asks the vendor which one fits its version.
  printf 'cscli:\n  hub_branch: master\n' >>"$R/etc/crowdsec/config.yaml.local"
  knoten update-ca-certificates >"$pki/ca.log" 2>&1
  nsenter -t "$pid1" -a systemd-run --quiet --unit=knoten-hub -p WorkingDirectory=/srv/hub \
    openssl s_server -quiet -WWW -accept 443 -cert /srv/hub.crt -key /srv/hub.key </dev/null
  local i
  for ((i = 0; i < 50; i++)); do
    [[ -n $(knoten ss -Hltn 'sport = :443') ]] && return 0
    sleep 0.1
  done
  schlecht "Hub des Nodes lauscht auf 443" "$(knoten journalctl -u knoten-hub --no-pager)"
}

gewollt=(crowdsecurity/nginx crowdsecurity/apache2 crowdsecurity/sshd crowdsecurity/postfix
  crowdsecurity/dovecot crowdsecurity/wordpress crowdsecurity/base-http-scenarios crowdsecurity/http-cve)

# eingerichtet: the collections cscli lists as installed, one a line.
eingerichtet() {
  knoten cscli collections list -o json | sed -n 's/^ *"name": "\(.*\)",*$/\1/p'
}

neu_geladen() { knoten journalctl --after-cursor="$1" -o cat -q | grep -c '^Reloaded crowdsec\.service' || true; }

# The step's mark of unfinished work.
w007_marke=/var/lib/marlox/offen/W-007-crowdsec-kollektionen

# warten_auf_neuladen GROESSE: until CrowdSec's log says, after its first
# GROESSE bytes, that a reload is finished; until then the new scenarios are
# not in force, and a step that asks CrowdSec meanwhile meets it reloading.
warten_auf_neuladen() {
  local i
  for ((i = 0; i < 100; i++)); do
    tail -c +$(($1 + 1)) "$R/var/log/crowdsec.log" | grep -q 'Reload is finished' && return 0
    sleep 0.2
  done
}

crowdsec_kollektionen() {
  hub_aufsetzen
  local vorher fehlend=() k marke pid log=$R/var/log/crowdsec.log groesse
  vorher=$(eingerichtet)
  for k in "${gewollt[@]}"; do grep -qxF "$k" <<<"$vorher" || fehlend+=("$k"); done
  # Debian's package enables some collections at installation, not that of
  # Dovecot: the node is one of the nodes the step was written for.
  [[ " ${fehlend[*]} " == *" crowdsecurity/dovecot "* ]] && gut "W-007 vorher: crowdsecurity/dovecot fehlt" ||
    schlecht "W-007 vorher: crowdsecurity/dovecot fehlt" "$vorher"

  # The preview names the mark with its diff, each missing collection, the
  # reload and the mark that goes, and changes nothing.
  marke=$(journal_marke)
  vorschau W-007-crowdsec-kollektionen
  ergebnis "W-007 Vorschau vorher: Marke, ${#fehlend[@]} Einrichtungen, Neuladen" 3 <(
    zeilen "würde schreiben: $w007_marke" "--- /dev/null" "+++ $w007_marke" "@@ -0,0 +1 @@" \
      "+CrowdSec ist noch neu zu laden."
    for k in "${fehlend[@]}"; do echo "würde ausführen: cscli collections install $k"; done
    zeilen "würde ausführen: systemctl reload-or-restart crowdsec" "würde entfernen: $w007_marke" \
      "Der Lauf würde $((${#fehlend[@]} + 3)) Änderung(en) vornehmen.")
  gleich "W-007 Vorschau: nichts eingerichtet, keine Marke, nicht neu geladen" \
    <(eingerichtet; [[ -e $R$w007_marke ]] && echo Marke; neu_geladen "$marke") <(echo "$vorher"; zeilen 0)

  marke=$(journal_marke)
  pid=$(hauptprozess crowdsec)
  groesse=$(stat -c %s "$log")
  bericht W-007-crowdsec-kollektionen
  # cscli's own output runs straight into each line of the step.
  gleich "W-007 Lauf 1: richtet ${#fehlend[@]} fehlende Kollektionen ein, lädt CrowdSec neu" \
    <(echo "Status $status"; cat "$err"; grep -o 'Eingerichtet: [^ ]*$' "$aus"; tail -n1 "$aus") \
    <(echo "Status 0"; for k in "${fehlend[@]}"; do echo "Eingerichtet: $k"; done; echo "CrowdSec neu geladen.")
  gleich "W-007 cscli listet alle gewollten Kollektionen" \
    <(eingerichtet | grep -xF -f <(printf '%s\n' "${gewollt[@]}") | LC_ALL=C sort) \
    <(printf '%s\n' "${gewollt[@]}" | LC_ALL=C sort)
  warten_auf_neuladen "$groesse"
  gleich "W-007 CrowdSec neu geladen, derselbe Prozess, Dovecot-Regeln geladen" \
    <(neu_geladen "$marke"; hauptprozess crowdsec; knoten systemctl is-active crowdsec
      tail -c +$((groesse + 1)) "$log" | grep -o -e 'SIGHUP received, reloading' -e 'Reload is finished' \
        -e '/etc/crowdsec/[a-z0-9/_-]*dovecot[a-z0-9_-]*\.yaml' | sort -u) \
    <(zeilen 1 "$pid" active; { echo 'SIGHUP received, reloading'; echo 'Reload is finished'
      ls "$R"/etc/crowdsec/{parsers/*,scenarios}/*dovecot*.yaml | sed "s#^$R##"; } | sort -u)

  marke=$(journal_marke)
  bericht W-007-crowdsec-kollektionen
  ergebnis "W-007 Lauf 2: nichts zu tun" 0 <(zeilen "Alle Kollektionen sind eingerichtet. Es wurde nichts verändert.")
  gleich "W-007 Lauf 2 lädt CrowdSec nicht neu" <(neu_geladen "$marke") <(zeilen 0)
  vorschau W-007-crowdsec-kollektionen
  ergebnis "W-007 Vorschau nachher: nichts zu tun" 0 \
    <(zeilen "Nichts zu tun: Alle Kollektionen sind eingerichtet. Es wurde nichts verändert.")
}

# A directory planted where the mark goes, with a collection missing: the run
# and the preview refuse alike, nothing is installed or reloaded, and the
# directory stays as it was; once it is gone the next run installs.
crowdsec_fremde_marke() {
  local marke groesse
  knoten cscli collections remove crowdsecurity/dovecot >/dev/null 2>&1
  mkdir -p "$R$w007_marke"
  echo bleibt >"$R$w007_marke/drin"
  marke=$(journal_marke)
  bericht W-007-crowdsec-kollektionen
  ergebnis "W-007 Verzeichnis als Marke: Status 1, nichts im Bericht, der Fehler" 1 /dev/null \
    "$w007_marke ist keine reguläre Datei"
  vorschau W-007-crowdsec-kollektionen
  ergebnis "W-007 Verzeichnis als Marke: die Vorschau sagt, dass der Lauf scheitert" 1 \
    <(zeilen "Der Lauf würde scheitern: $w007_marke ist keine reguläre Datei")
  gleich "W-007 Verzeichnis als Marke: nichts eingerichtet, nicht neu geladen, das Verzeichnis wie es war" \
    <({ eingerichtet | grep -cxF crowdsecurity/dovecot || true; }; neu_geladen "$marke"; ls -A "$R$w007_marke"
      cat "$R$w007_marke/drin") \
    <(zeilen 0 0 drin bleibt)
  rm -r "${R:?}$w007_marke"
  groesse=$(stat -c %s "$R/var/log/crowdsec.log")
  bericht W-007-crowdsec-kollektionen
  warten_auf_neuladen "$groesse"
  gleich "W-007 ohne das Verzeichnis: der nächste Lauf richtet ein und lädt neu" \
    <(echo "Status $status"; cat "$err"; grep -o 'Eingerichtet: [^ ]*$' "$aus"; tail -n1 "$aus"
      [[ -e $R$w007_marke ]] && echo Marke; knoten systemctl is-active crowdsec) \
    <(zeilen "Status 0" "Eingerichtet: crowdsecurity/dovecot" "CrowdSec neu geladen." active)
}
