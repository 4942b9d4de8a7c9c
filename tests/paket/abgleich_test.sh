#!/usr/bin/env bash
# The manual page and the bash completion cannot drift from the program:
# their command words, subcommands, options (with defaults) and migration
# steps are compared with what the binary itself prints: its usage, the
# usage of every option set and the list of known steps.
# Usage: abgleich_test.sh BINARY SOURCE_DIR
bin=$1
quelle=$2
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/vervollstaendigung.sh"

# --- What the binary says -------------------------------------------------
"$bin" >/dev/null 2>"$tmp/usage"
[[ $? == 2 ]] || fail "marloxctl ohne Argument endet nicht mit Status 2"
# "  marloxctl <command> [<subcommand>] ...": placeholders start with "<".
mapfile -t aufrufe < <(sed -n 's/^  marloxctl \([a-z-]*\)\( \([a-z][a-z-]*\)\)\{0,1\}.*/\1 \3/p' "$tmp/usage" | sed 's/ $//')
((${#aufrufe[@]} >= 8)) || fail "zu wenige Aufrufe in der Aufrufhilfe: ${aufrufe[*]}"
befehle="$(printf '%s\n' "${aufrufe[@]}" | cut -d' ' -f1 | sort -u | tr '\n' ' ') version"

# Words the usage leaves out on purpose: "logs vorschau" (the usage line of
# logs and the main usage stay as earlier versions print them, which answer
# the word with the usage and status 2). The binary must accept each: in a
# private mount namespace with an empty file system over /var/lib it finds
# no retention file and ends with status 1 and the retention message, where
# an unknown word gives status 2 and the usage. Nothing of this machine is
# read or touched. Without namespaces the word must at least be in the binary.
weitere=("logs vorschau")
for aufruf in "${weitere[@]}"; do
  if "$quelle/tests/support/namensraum" true 2>/dev/null; then
    "$quelle/tests/support/namensraum" sh -c 'mount -t tmpfs marlox-test /var/lib && exec "$@"' \
      sh "$bin" $aufruf >"$tmp/weiter.out" 2>"$tmp/weiter.err"
    status=$?
    same "Status von marloxctl $aufruf ohne Aufbewahrungsdatei" 1 "$status"
    same "Meldung von marloxctl $aufruf ohne Aufbewahrungsdatei" \
      "Die Aufbewahrung ist nicht bekannt: /var/lib/marlox/protokolle.json ist nicht lesbar -- open /var/lib/marlox/protokolle.json: no such file or directory" \
      "$(head -1 "$tmp/weiter.err")"
  else
    grep -qaFx -- "${aufruf##* }" <(strings "$bin") && ok || fail "marloxctl kennt \"$aufruf\" nicht"
  fi
done
alle=("${aufrufe[@]}" "${weitere[@]}")
"$bin" version | grep -qx 'marloxctl [0-9.]*' || fail "marloxctl version gibt keine Version aus"

subcommands_of() { printf '%s\n' "${alle[@]}" | awk -v g="$1" '$1 == g && NF == 2 { print $2 }' | tr '\n' ' '; }

# option set usage: "  -name kind" then "    \thelp (default X)"; a switch
# has no kind. Prints "name kind default" per option; an absent default is
# "leer" for text, 0 for numbers and "aus" for a switch, as the manual page
# writes it.
options_of() {
  "$bin" $1 $2 -h >/dev/null 2>"$tmp/optionen" || { fail "marloxctl $1 $2 -h endet nicht mit Status 0"; return; }
  awk '
    /^  -[a-z]/ { if (name != "") print name, kind, def; name = substr($1, 2); kind = ($2 == "") ? "bool" : $2; def = (kind == "int") ? "0" : (kind == "bool") ? "aus" : "leer"; next }
    /^    \t/ { if (match($0, /\(default .*\)$/)) { def = substr($0, RSTART + 9, RLENGTH - 10); gsub(/^"|"$/, "", def) } }
    END { if (name != "") print name, kind, def }
  ' "$tmp/optionen"
}

"$bin" wanderung >/dev/null 2>"$tmp/wanderung"
schritte=$(sed -n 's/^Bekannt: //p' "$tmp/wanderung" | sed 's/, / /g')
[[ -n $schritte ]] || fail "marloxctl wanderung nennt keine Schritte"

# --- The manual page, rendered as an operator reads it --------------------
MANWIDTH=250 man -l "$quelle/doc/marloxctl.8" >"$tmp/man" 2>/dev/null || fail "man -l scheitert"
# section NAME: the lines of that section.
section() { awk -v s="$1" '/^[^ ]/ { on = ($0 == s); next } on' "$tmp/man"; }
# The subsections of BEFEHLE ("   auth unlock", "   version, --version, -v").
section BEFEHLE | sed -n 's/^   \([^ ].*\)$/\1/p' >"$tmp/man_befehle"
# subsection TITLE: its lines.
subsection() { section BEFEHLE | awk -v s="$1" '/^   [^ ]/ { on = (substr($0, 4) == s); next } on'; }

man_befehle=$(cut -d' ' -f1 "$tmp/man_befehle" | tr -d ',' | sort -u | tr '\n' ' ')
same "Befehle im Handbuch" "$(sorted "$befehle")" "$(sorted "$man_befehle")"
same "Befehle in der Vervollstaendigung" "$(sorted "$befehle")" "$(sorted "$(complete_line 'marloxctl ')")"

for aufruf in "${alle[@]}"; do
  set -- $aufruf
  if ! section "ÜBERSICHT" | grep -q "^       marloxctl $aufruf\( \|$\)"; then
    fail "ÜBERSICHT nennt \"marloxctl $aufruf\" nicht"
  else ok; fi
  # The subsection of a command without subcommands may add "[kennung]".
  if grep -q -x -e "$aufruf" -e "$aufruf \[.*\]" "$tmp/man_befehle"; then ok; else
    fail "BEFEHLE hat keinen Abschnitt \"$aufruf\""
  fi
done

for gruppe in $(printf '%s\n' "${alle[@]}" | awk 'NF == 2 { print $1 }' | sort -u); do
  same "Unteranweisungen von $gruppe in der Vervollstaendigung" \
    "$(sorted "$(subcommands_of "$gruppe")")" "$(sorted "$(complete_line "marloxctl $gruppe ")")"
done

# Options: every subcommand of auth, node and panel has an option set, and
# so has status.
for aufruf in "${aufrufe[@]}"; do
  set -- $aufruf
  [[ $1 == auth || $1 == node || $1 == panel || $1 == status ]] || continue
  optionen=$(options_of "$1" "${2:-}")
  namen=$(awk '{ print "--" $1 }' <<<"$optionen")
  [[ -n $namen ]] || { fail "marloxctl $aufruf -h nennt keine Optionen"; continue; }
  teil=$(subsection "$aufruf")
  man_namen=$(sed -n 's/^       \(--[a-z-]*\).*/\1/p' <<<"$teil")
  same "Optionen von $aufruf im Handbuch" "$(sorted "$namen")" "$(sorted "$man_namen")"
  same "Optionen von $aufruf in der Vervollstaendigung" "$(sorted "$namen")" \
    "$(sorted "$(complete_line "marloxctl $aufruf -")")"
  while read -r name kind def; do
    # The option's own paragraph must state its default.
    # (A short tag such as "--json" shares its line with the text.)
    absatz=$(awk -v o="--$name" '/^       [^ ]/ { on = ($1 == o); if (on) print; next } on' <<<"$teil")
    if grep -q -e "Vorgabe: $def[ .;,)(]" -e "Vorgabe: $def\$" <<<"$absatz"; then ok; else
      fail "Handbuch: --$name von $aufruf nennt nicht \"Vorgabe: $def\""
    fi
    if section "ÜBERSICHT" | grep "^       marloxctl $aufruf " | grep -q -e "--$name " -e "--$name]"; then ok; else
      fail "ÜBERSICHT: marloxctl $aufruf ohne --$name"
    fi
  done <<<"$optionen"
done

# --- Migration steps ------------------------------------------------------
man_schritte=$(section WANDERUNGEN | sed -n 's/^       \(W-[0-9][0-9][0-9]-[a-z0-9-]*\)$/\1/p')
same "Schritte im Handbuch" "$(sorted "$schritte")" "$(sorted "$man_schritte")"
same "Schritte in der Vervollstaendigung" "$(sorted "vorschau $schritte")" \
  "$(sorted "$(complete_line 'marloxctl wanderung ')")"
same "Schritte der Vorschau in der Vervollstaendigung" "$(sorted "$schritte")" \
  "$(sorted "$(complete_line 'marloxctl wanderung vorschau ')")"
# "wanderung vorschau" is known to the binary (an unknown step gives the
# run's own line and status 1, before anything of the node is looked at)
# and to the manual page.
"$bin" wanderung vorschau W-000-unbekannt >/dev/null 2>"$tmp/vorschau"
same "Status von marloxctl wanderung vorschau mit unbekannter Kennung" 1 "$?"
grep -q '^die Wanderung "W-000-unbekannt" kennt diese Fassung' "$tmp/vorschau" && ok ||
  fail "marloxctl wanderung vorschau kennt die Vorschau nicht: $(cat "$tmp/vorschau")"
section "ÜBERSICHT" | grep -q '^       marloxctl wanderung vorschau \[kennung\]$' && ok ||
  fail "ÜBERSICHT nennt \"marloxctl wanderung vorschau\" nicht"
grep -qx 'wanderung vorschau \[kennung\]' "$tmp/man_befehle" && ok ||
  fail "BEFEHLE hat keinen Abschnitt \"wanderung vorschau [kennung]\""

# The purpose under each step is the text the program shows before the step
# runs. Running the steps here would change this machine, so the text is
# looked up in the binary, where it is stored verbatim.
for schritt in $man_schritte; do
  zweck=$(section WANDERUNGEN | awk -v s="$schritt" '/^       [^ ]/ { on = ($1 == s); next } on' |
    sed 's/^ *//' | tr '\n' ' ' | sed 's/  */ /g; s/ $//')
  if [[ -n $zweck ]] && grep -qaF -- "$zweck" "$bin"; then ok; else
    fail "Handbuch: der Zweck von $schritt ist nicht der des Programms: \"$zweck\""
  fi
done

# --- Diagnostics ----------------------------------------------------------
# The first lines DIAGNOSE quotes are the program's own. Those that need no
# database are made here and must stand there whole (the retention file's
# only where a private mount namespace hides /var/lib); an unknown step up to
# its list of steps, which the page leaves open.
diagnose=$(section DIAGNOSE | sed 's/^ *//' | tr '\n' ' ' | sed 's/  */ /g')
erste_zeile() { "$bin" "$@" 2>&1 >/dev/null | head -1 | sed 's/  */ /g'; }
steht_in_diagnose() {
  if grep -qF -- "$1" <<<"$diagnose"; then ok; else fail "DIAGNOSE nennt \"$1\" nicht"; fi
}
steht_in_diagnose "$(erste_zeile wanderung W-000-unbekannt | sed 's/"W-000-unbekannt"/"kennung"/; s/(bekannt: .*/(bekannt:/')"
steht_in_diagnose "$(MARLOX_DB_URL=postgresql://127.0.0.1:1/marlox erste_zeile status |
  sed 's/"127.0.0.1", port 1 /"host", port port /')"
# panel cert refuses a directory others may write before it connects.
mkdir -m 0777 "$tmp/offen"
steht_in_diagnose "$(erste_zeile panel cert --out "$tmp/offen" | sed "s|^$tmp/offen |verzeichnis |")"
if "$quelle/tests/support/namensraum" true 2>/dev/null; then
  steht_in_diagnose "$("$quelle/tests/support/namensraum" sh -c 'mount -t tmpfs marlox-test /var/lib && exec "$@"' \
    sh "$bin" logs aufraeumen 2>&1 >/dev/null | head -1)"
  # The node lock held by another process, in a /run of its own.
  steht_in_diagnose "$(unshare -m --propagation private sh -c 'mount -t tmpfs marlox-test /run &&
    mkdir /run/marlox && sh -c "echo \$\$ >/run/marlox/marloxctl.lock
      exec flock /run/marlox/marloxctl.lock sleep 30" & sleep 0.5; "$@"; kill $!' \
    sh "$bin" logs aufraeumen 2>&1 >/dev/null | head -1 | sed 's/(PID [0-9]*)/(PID pid)/')"
  # W-007 with a directory planted at its mark, on a node whose CrowdSec
  # (fakes first on PATH) lacks every collection: refused before any install
  # (its lock in a /run of its own).
  mkdir -p "$tmp/bin"
  printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/systemctl"
  printf '#!/bin/sh\n[ "$2" = list ] && printf "{}"\nexit 0\n' >"$tmp/bin/cscli"
  chmod 0755 "$tmp/bin/systemctl" "$tmp/bin/cscli"
  steht_in_diagnose "$(PATH="$tmp/bin:$PATH" unshare -m --propagation private sh -c \
    'mount -t tmpfs marlox-test /var/lib && mount -t tmpfs marlox-test /run && mkdir -p /var/lib/marlox/offen/W-007-crowdsec-kollektionen &&
      exec "$@"' sh "$bin" wanderung W-007-crowdsec-kollektionen 2>&1 >/dev/null | head -1 |
    sed 's#^/var/lib/marlox/offen/W-007-crowdsec-kollektionen #pfad #')"
fi

# --- Examples and version -------------------------------------------------
# Each example must be a call the program accepts. The option parser reads
# an example's options and then "-h", which ends it with status 0 without
# doing anything; an unknown option or a bad value ends it with 2.
while read -r -a wort; do
  case ${wort[1]} in
    auth | node | panel)
      if "$bin" "${wort[@]:1}" -h >/dev/null 2>"$tmp/beispiel"; then ok; else
        fail "Beispiel \"${wort[*]}\": $(head -1 "$tmp/beispiel")"
      fi
      ;;
    wanderung)
      schritt=${wort[2]:-}
      [[ $schritt == vorschau ]] && schritt=${wort[3]:-}
      [[ -z $schritt || " $schritte " == *" $schritt "* ]] && ok ||
        fail "Beispiel \"${wort[*]}\": unbekannter Schritt"
      ;;
    logs) [[ " $(subcommands_of logs)" == *" ${wort[2]:-} "* ]] && ok || fail "Beispiel \"${wort[*]}\"" ;;
    status)
      # Its options end where a pipe to jq begins.
      befehl=()
      for w in "${wort[@]:1}"; do
        [[ $w == "|" ]] && break
        befehl+=("$w")
      done
      if "$bin" "${befehl[@]}" -h >/dev/null 2>"$tmp/beispiel"; then ok; else
        fail "Beispiel \"${wort[*]}\": $(head -1 "$tmp/beispiel")"
      fi
      ;;
    version) ok ;;
    *) fail "Beispiel \"${wort[*]}\": unbekannter Befehl" ;;
  esac
done < <(section BEISPIELE | sed -n 's/^ *\(marloxctl .*\)$/\1/p')

version=$("$bin" version | sed -n 's/^marloxctl //p')
same "Version im Kopf des Handbuchs" "$version" \
  "$(sed -n 's/^\.TH .* "marloxctl \([^"]*\)".*/\1/p' "$quelle/doc/marloxctl.8")"

finish
