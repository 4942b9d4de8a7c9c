#!/usr/bin/env bash
# The manual page renders without a single warning of man or groff at the
# usual terminal widths, has a whatis entry that apropos finds, and carries
# every section an operator looks for. Usage: handbuch_test.sh SOURCE_DIR
quelle=$1
seite=$quelle/doc/marloxctl.8
source "$(dirname "$0")/lib.sh"

for breite in 60 80 132; do
  MANWIDTH=$breite man --warnings -l "$seite" >"$tmp/text" 2>"$tmp/warnungen"
  status=$?
  if ((status == 0)) && [[ ! -s $tmp/warnungen ]]; then ok; else
    fail "man --warnings -l bei Breite $breite (Status $status): $(cat "$tmp/warnungen")"
  fi
done

# Only ASCII in the source: umlauts go through groff's escapes, so the page
# reads the same whatever encoding man assumes.
if LC_ALL=C grep -n '[^[:print:][:space:]]' "$seite" >"$tmp/nicht_ascii"; then
  fail "Nicht-ASCII-Zeichen im Handbuch: $(head -3 "$tmp/nicht_ascii")"
else ok; fi

same "whatis-Eintrag" 'marloxctl - Verwaltungswerkzeug der Marlox-Hosting-Plattform' \
  "$(lexgrog "$seite" 2>&1 | sed -n 's/^[^:]*: "\(.*\)"$/\1/p')"

MANWIDTH=80 man -l "$seite" 2>/dev/null | sed -n 's/^\([^ ].*[^)]\)$/\1/p' >"$tmp/abschnitte"
same "Abschnitte" "BEZEICHNUNG
ÜBERSICHT
BESCHREIBUNG
BEFEHLE
OPTIONEN
WANDERUNGEN
UMGEBUNG
DATEIEN
EXIT-STATUS
DIAGNOSE
BEISPIELE
SIEHE AUCH" "$(cat "$tmp/abschnitte")"

# The examples promised to operators, and the variables and files the
# program reads, are all named.
text=$(MANWIDTH=250 man -l "$seite" 2>/dev/null)
for muss in 'marloxctl auth emergency-token --user' 'marloxctl node token --hostname' \
  'marlox-agent enroll --token' 'marloxctl panel cert --out' 'marloxctl wanderung W-' \
  'marloxctl logs vorschau' 'systemctl enable --now marlox-logs-aufraeumen.timer' \
  MARLOX_DB_URL MARLOX_DB_USER MARLOX_DB_PASSWORD MARLOX_SECRET_KEY MARLOX_RP_ID \
  /etc/marlox/control-plane.env /var/lib/marlox/protokolle.json /opt/wildfly/standalone/log \
  /var/log/marlox/subscriptions /var/lib/marlox/staging /var/lib/marlox/rollback; do
  grep -qF -- "$muss" <<<"$text" && ok || fail "das Handbuch nennt \"$muss\" nicht"
done
for status in 0 1 2; do
  section_text=$(awk '/^[^ ]/ { on = ($0 == "EXIT-STATUS"); next } on' <<<"$text")
  grep -q "^       $status  " <<<"$section_text" && ok || fail "EXIT-STATUS ohne $status"
done

finish
