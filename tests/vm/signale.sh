# W-003 interrupted on the machine's own kernel. The real fallocate and
# mkswap take milliseconds, so nothing is hit by timing: strace holds each
# start of the named program at the end of its execve, and the signal comes
# while the program is held there. Sourced by gast.sh.

# angehalten PROGRAMM: starts W-003 in a session of its own under strace,
# which holds PROGRAMM (found on PATH) for a while once it is executed, and
# waits until W-003 has started it. Sets $sitzung (strace, the session's
# leader), $tool (marloxctl) and $kind (the held program).
angehalten() {
  local programm=$1 i pfad
  pfad=$(command -v "$programm")
  setsid strace -f -qq -o /dev/null -e trace=execve -P "$pfad" -e inject=execve:delay_exit=6s \
    marloxctl wanderung W-003-swapdatei </dev/null >"$aus" 2>"$err" &
  sitzung=$!
  tool=''
  kind=''
  for ((i = 0; i < 300; i++)); do
    [[ -z $tool ]] && tool=$(kind_namens "$sitzung" marloxctl)
    [[ -n $tool ]] && kind=$(kind_namens "$tool" "$programm")
    [[ -n $kind ]] && return 0
    kill -0 "$sitzung" 2>/dev/null || break
    sleep 0.1
  done
  schlecht "W-003 startet $programm unter strace" "$(cat "$aus" "$err")"
  return 1
}

# kind_namens PID NAME: the child of PID that runs NAME.
kind_namens() { ps -o pid=,comm= --ppid "$1" | awk -v n="$2" '$2 == n { print $1; exit }'; }

# sitzung_toeten: SIGKILL to every process of the session, whatever
# process group the tool gives its programs.
sitzung_toeten() { ps -o pid= -s "$sitzung" | xargs -r kill -KILL; }

# sitzung_vorbei NAME CMD...: interrupts the run with CMD; it must end and
# leave no process. The shell's note of a killed job stays out of the
# report.
sitzung_vorbei() {
  local name=$1 i rest
  shift
  status=0
  { "$@"; wait "$sitzung" || status=$?; } 2>/dev/null
  for ((i = 0; i < 200; i++)); do
    rest=$(ps -o pid=,comm= -s "$sitzung" 2>/dev/null)
    [[ -z $rest ]] && break
    sleep 0.1
  done
  if [[ -z $rest ]]; then gut "$name: kein Prozess des Laufs übrig"; else
    schlecht "$name: kein Prozess des Laufs übrig" "$rest"
    sitzung_toeten
  fi
}

# sigterm_bei PROGRAMM: SIGTERM to W-003 while PROGRAMM runs leaves the
# node as it was: no swap file, /etc/fstab as before, no swap.
sigterm_bei() {
  local name="signale: SIGTERM an W-003 beim Start von $1" vorher
  vorher=$(cat /etc/fstab; stat -c '%a %U:%G' /etc/fstab)
  angehalten "$1" || return 0
  sitzung_vorbei "$name" kill -TERM "$tool"
  gleich "$name: keine Swapdatei, /etc/fstab wie vorher, kein Swap" \
    <(ls -d "$swapdatei" /etc/fstab.marlox-neu* 2>/dev/null; cat /etc/fstab; stat -c '%a %U:%G' /etc/fstab
      swap_aktiv; swap_mib) \
    <(printf '%s\n' "$vorher" 0)
  if [[ -e $swapdatei ]]; then
    echo "        W-003: Status $status; $(cat "$aus" "$err")"
    zuruecksetzen
  fi
  return 0
}

# zuruecksetzen: the node as before the step, so that the next case starts
# from there whatever the last one left.
zuruecksetzen() {
  swapoff "$swapdatei" 2>/dev/null
  rm -f "$swapdatei" /etc/fstab.marlox-neu*
  cp "$zustand/fstab-vorher" /etc/fstab
  chmod "$(cut -d' ' -f1 "$zustand/fstab-rechte")" /etc/fstab
}

# sigkill_nach_mkswap: W-003 and its programs killed once the file is
# formatted, before swapon; the next run must finish the job.
sigkill_nach_mkswap() {
  local name="signale: SIGKILL an W-003 nach mkswap"
  angehalten swapon || return 0
  sitzung_vorbei "$name" sitzung_toeten
  gleich "$name: die Datei ist formatiert, aber weder eingehängt noch eingetragen" \
    <(blkid -o value -s TYPE "$swapdatei"; swap_aktiv; cat /etc/fstab) <(zeilen swap; cat "$zustand/fstab-vorher")
  # The preview knows the formatted file for the killed run's own.
  vorschau W-003-swapdatei
  ergebnis "$name: Vorschau: einhängen und abschließen" 3 <(
    zeilen "würde ausführen: swapon $swapdatei" "würde schreiben: /etc/fstab"
    fstab_unterschied
    zeilen "würde schreiben: $sysctl_dropin"
    dropin_unterschied
    zeilen "würde ausführen: sysctl -w vm.swappiness=10" "Der Lauf würde 4 Änderung(en) vornehmen.")
  lauf marloxctl wanderung W-003-swapdatei
  status_ist "signale: W-003 nach dem SIGKILL: Status 0" 0
  swap_eingerichtet "signale: W-003 nach dem SIGKILL"
  swap_vorschau_fertig "signale: W-003 nach dem SIGKILL"
  swap_schon_da "signale: W-003 danach"
}

signale_vor_dem_swap() {
  fstab_merken
  sigterm_bei fallocate
  sigterm_bei mkswap
  sigkill_nach_mkswap
}
