#!/usr/bin/env bash
# The bash completion offers, at each place of a command line, what the
# program accepts there. Usage: vervollstaendigung_test.sh SOURCE_DIR
quelle=$1
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/vervollstaendigung.sh"

[[ -r /usr/share/bash-completion/bash_completion ]] || { echo "bash-completion fehlt" >&2; exit 1; }

schritte='W-001-selbsttest W-002-nginx-dateigrenze W-003-swapdatei W-006-redis-nur-socket W-007-crowdsec-kollektionen'

# line | expected candidates (sorted)
while IFS='|' read -r line expected; do
  [[ -z $line ]] && continue
  got=$(complete_line "$line")
  same "Vervollstaendigung von [$line]" "$(sorted "$expected" | tr '\n' ' ' | sed 's/ $//')" "$got"
  if grep -qv '^compopt ' "$tmp/complete.err"; then
    fail "Vervollstaendigung von [$line] schreibt auf stderr: $(cat "$tmp/complete.err")"
  fi
done <<EOF_CASES
marloxctl |auth logs node panel status version wanderung
marloxctl st|status
marloxctl auth |emergency-token unlock
marloxctl auth e|emergency-token
marloxctl node |role token
marloxctl panel |cert
marloxctl logs |aufraeumen vorschau
marloxctl logs v|vorschau
marloxctl logs aufraeumen |
marloxctl logs vorschau |
marloxctl wanderung |vorschau $schritte
marloxctl wanderung W-00|$schritte
marloxctl wanderung W-006|W-006-redis-nur-socket
marloxctl wanderung W-001-selbsttest |
marloxctl wanderung v|vorschau
marloxctl wanderung vorschau |$schritte
marloxctl wanderung vorschau W-002|W-002-nginx-dateigrenze
marloxctl wanderung vorschau W-002-nginx-dateigrenze |
marloxctl wanderung W-002-nginx-dateigrenze vorschau |
marloxctl status |--json
marloxctl status --|--json
marloxctl status -j|
marloxctl status --json |
marloxctl status --json=|
marloxctl status jetzt |
marloxctl status -- --|
marloxctl version |
marloxctl auth reset |
marloxctl auth emergency-token |--minutes --user
marloxctl auth emergency-token --user anna |--minutes
marloxctl auth emergency-token --user |
marloxctl auth emergency-token --minutes=5 --|--user
marloxctl auth unlock -|--user
marloxctl node token |--hostname --minutes --roles
marloxctl node token --roles |backup db dns mail web
marloxctl node token --roles web,d|web,db web,dns
marloxctl node token --roles db,web,|db,web,backup db,web,dns db,web,mail
marloxctl node role -hostname node7 --|--add --remove
marloxctl node role --hostname node7 --add |backup db dns mail web
marloxctl node role stop --|
marloxctl node token -- --|
marloxctl panel cert |--out
EOF_CASES

# --out completes directories only.
mkdir -p "$tmp/ziel/unter" && : >"$tmp/ziel/datei"
same "--out bietet nur Verzeichnisse an" "$tmp/ziel/unter" \
  "$(complete_line "marloxctl panel cert --out $tmp/ziel/")"

# After --roles the shell must not add a blank, so that ",db" can follow.
complete_line "marloxctl node token --roles w" >/dev/null
if grep -q '^compopt -o nospace' "$tmp/complete.err"; then ok; else
  fail "nach --roles fehlt compopt -o nospace"
fi

finish
