# Shared by the node stage: checks that print one line each, commands run as
# processes of the booted node, and booting and powering off the node.
# Sourced by tests/knoten/lauf, and by the machine stage (tests/vm), which
# sets $stufe to its own name first.

: "${stufe:=knoten}"
# The kept roots of both stages live outside the clone, in MARLOX_WURZELN
# (knoten/, vm/), so that a fresh clone or another one on the same machine
# finds them; a run's own files stay in the clone's build/.
wurzeln=${MARLOX_WURZELN:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/marloxctl-wurzeln}
bestanden=0
fehler=0
uebersprungen=0

# gut NAME / schlecht NAME [DETAIL...]: the line of one check; the details of
# a failure follow it, indented.
gut() {
  bestanden=$((bestanden + 1))
  printf '%s: ok      %s\n' "$stufe" "$1"
}
schlecht() {
  fehler=$((fehler + 1))
  printf '%s: FEHLER  %s\n' "$stufe" "$1"
  shift
  local d
  for d in "$@"; do [[ -n $d ]] && printf '%s\n' "$d" | head -n 40 | sed 's/^/        /'; done
  return 0
}

# zeilen TEXT...: the texts as lines, each ended by a line feed.
zeilen() { printf '%s\n' "$@"; }

# gleich NAME DATEI ERWARTET: the file holds exactly the bytes of the file
# ERWARTET; both may be process substitutions (of zeilen, of node commands).
gleich() {
  if [[ ! -e $2 ]]; then
    schlecht "$1" "$2 fehlt"
    return
  fi
  local ist erwartet
  ist=$(cat "$2"; printf x)
  erwartet=$(cat "$3"; printf x)
  if [[ $ist == "$erwartet" ]]; then
    gut "$1"
  else
    schlecht "$1" "$(diff <(printf '%s' "${erwartet%x}") <(printf '%s' "${ist%x}"))"
  fi
}

# wahr NAME CMD...: a check that is the success of a command; its output is
# the detail of a failure.
wahr() {
  local name=$1
  shift
  if "$@" >"$tmp/wahr" 2>&1; then gut "$name"; else schlecht "$name" "$(cat "$tmp/wahr")"; fi
}

# uebersprungen GRUND: the one line of a stage this machine cannot run.
uebersprungen() {
  echo "$stufe: übersprungen: $*"
  uebersprungen=1
  exit 0
}

# knoten CMD...: runs CMD as a process of the node, through the node's own
# systemd, so that it runs with the capabilities and system-call filter of
# the node's services, not with those of the host. Options for systemd-run
# (-p User=...) may come before the command.
knoten() {
  nsenter -t "$pid1" -a systemd-run --wait --pipe --quiet --collect "$@" </dev/null
}

# lauf CMD...: knoten, with standard output in $aus, standard error in
# $err and the exit status in $status.
lauf() {
  status=0
  knoten "$@" >"$aus" 2>"$err" || status=$?
}

# bericht ID: runs the step ID with the tool; $aus then holds the step's
# report without the line of its purpose, which is checked here.
bericht() {
  lauf marloxctl wanderung "$1"
  ohne_zweck "$1"
}

# vorschau [ID]: the preview of the step ID, in $aus without the line of its
# purpose as with bericht; without ID the one line per step of them all.
vorschau() {
  lauf marloxctl wanderung vorschau "$@"
  (($# == 0)) || ohne_zweck "$1"
}

# ohne_zweck ID: $aus begins with the purpose of step ID; that line goes.
ohne_zweck() {
  if [[ $(head -n1 "$aus") != "$1: "?* ]]; then
    schlecht "$1: die erste Zeile nennt den Zweck" "$(head -n1 "$aus")"
  fi
  tail -n +2 "$aus" >"$tmp/rest"
  mv "$tmp/rest" "$aus"
}

# status_ist NAME ERWARTET [STDERR]: the exit status of the last lauf, and
# its standard error (empty unless given).
status_ist() {
  local fehlertext
  fehlertext=$(cat "$err")
  if [[ $status == "$2" && $fehlertext == "${3:-}" ]]; then
    gut "$1"
  else
    schlecht "$1" "Status $status, erwartet $2" "Standardfehler: $fehlertext" "Standardausgabe: $(cat "$aus")"
  fi
}

# journal_marke: a cursor of the node's journal, for what comes after it.
# Debian 12's journalctl skips the first matching entry after a cursor when
# fields are matched too, so callers read all that follows and filter it.
journal_marke() { knoten journalctl -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p'; }

# hauptprozess UNIT: the node's process number of the unit's main process.
hauptprozess() { knoten systemctl show -p MainPID --value "$1"; }

# booten ROOT: starts the node in the background and waits until its
# systemd has reached its default target. Sets $nspawn and $pid1.
booten() {
  local wurzel=$1 i
  systemd-nspawn -D "$wurzel" -b --register=no --keep-unit --private-network \
    --console=passive >"$lauf_dir/konsole.log" 2>&1 &
  nspawn=$!
  echo "$nspawn" >"$lauf_dir/nspawn.pid"
  # The node's PID 1 is nspawn's child once that has become systemd.
  pid1=
  for ((i = 0; i < 200; i++)); do
    pid1=$(ps -o pid= --ppid "$nspawn" | head -n1 | tr -d ' ' || true)
    [[ -n $pid1 && $(cat "/proc/$pid1/comm" 2>/dev/null) == systemd ]] && break
    kill -0 "$nspawn" 2>/dev/null || break
    pid1=
    sleep 0.1
  done
  if [[ -z $pid1 ]]; then
    schlecht "Node gestartet" "$(tail -n 20 "$lauf_dir/konsole.log")"
    return 1
  fi
  pidns=$(readlink "/proc/$pid1/ns/pid")
  # systemctl needs the manager's socket, which systemd makes a moment
  # after it has started.
  for ((i = 0; i < 300; i++)); do
    [[ -S /proc/$pid1/root/run/systemd/private ]] && break
    sleep 0.1
  done
  local zustand
  zustand=$(timeout 90 nsenter -t "$pid1" -a systemctl is-system-running --wait 2>&1) || true
  if [[ $zustand == running ]]; then
    gut "Node gestartet, alle Einheiten laufen"
  else
    schlecht "Node gestartet, alle Einheiten laufen" "Zustand: $zustand" \
      "$(nsenter -t "$pid1" -a systemctl --failed --no-pager 2>&1)"
  fi
}

# ausschalten: powers the node off and makes sure no process of the node is
# left, also when the node hangs: a first SIGTERM makes nspawn ask the
# node's systemd to halt, a second ends the node at once, and ending the
# node's PID 1 ends every process of its PID namespace. Safe to call twice.
ausschalten() {
  [[ -n ${nspawn:-} ]] || return 0
  local uebrig= versuch
  for versuch in TERM TERM KILL; do
    if [[ $versuch == KILL ]]; then
      uebrig="nspawn hielt auf zwei SIGTERM nicht an"
      [[ -n ${pid1:-} ]] && kill -KILL "$pid1" 2>/dev/null
      kill -KILL "$nspawn" 2>/dev/null || true
    else
      kill -TERM "$nspawn" 2>/dev/null || break
    fi
    timeout 15 tail --pid="$nspawn" -f /dev/null && break
  done
  wait "$nspawn" 2>/dev/null || true
  nspawn=
  if [[ -n ${pidns:-} ]]; then
    local p
    for p in /proc/[0-9]*; do
      [[ $(readlink "$p/ns/pid" 2>/dev/null) == "$pidns" ]] && uebrig+=" ${p#/proc/}:$(cat "$p/comm" 2>/dev/null)"
    done
  fi
  if [[ -z $uebrig ]]; then gut "Node ausgeschaltet, kein Prozess übrig"; else
    schlecht "Node ausgeschaltet, kein Prozess übrig" "$uebrig" "$(tail -n 15 "$lauf_dir/konsole.log")"
  fi
}
