# The machines of the machine stage: one qemu process per boot, started on
# a copy-on-write layer of a kept root with a shared folder for the package,
# the scripts and the results, and ended however it ends. Sourced by
# tests/vm/lauf.

# Files the machine runs, copied into its shared folder for every run: the
# checks are not part of the kept disks.
gast_dateien=(tests/knoten/lib.sh tests/knoten/wanderungen.sh
  tests/vm/gast.sh tests/vm/swap.sh tests/vm/signale.sh)

# Seconds one boot may take, from the start of qemu to its end.
boot_frist=900

# beschleuniger: sets $beschleunigung to qemu's options and $beschleuniger
# to their name. KVM only where the processor offers it: a /dev/kvm without
# vmx or svm, as on a nested host, boots no stock kernel.
beschleuniger() {
  if grep -qwE 'vmx|svm' /proc/cpuinfo && [[ -c /dev/kvm ]] && { : <>/dev/kvm; } 2>/dev/null; then
    beschleunigung=(-accel kvm -cpu host)
    beschleuniger=KVM
  else
    beschleunigung=(-accel tcg)
    beschleuniger="Software-Emulation (TCG)"
  fi
}

# maschine_vorbereiten DIR BASIS: a fresh copy-on-write layer of the root
# BASIS and a shared folder with what the machine runs.
maschine_vorbereiten() {
  local dir=$1 basis=$2
  mkdir -p "$dir/teilen/zustand"
  qemu-img create -q -f qcow2 -F raw -b "$basis" "$dir/schicht.qcow2"
  cp "${gast_dateien[@]}" "$dir/teilen/"
  [[ -n ${deb:-} ]] && cp "$deb" "$dir/teilen/marloxctl.deb"
  return 0
}

# starten DIR PHASE [DISK...]: boots the machine of DIR once for PHASE
# (its shared folder says which), with further disks given as qemu's
# "file,option..." after the root, and waits until it has powered itself
# off. Fails when qemu fails, the boot takes too long (the machine is then
# ended) or the machine did not finish its script.
starten() {
  local dir=$1 phase=$2 disk q rc=0
  shift 2
  local laufwerke=(-drive "file=$dir/schicht.qcow2,if=virtio,format=qcow2,cache=unsafe")
  for disk in "$@"; do laufwerke+=(-drive "file=$disk,if=virtio,cache=unsafe"); done
  echo "$(basename "$dir") $phase" >"$dir/teilen/auftrag"
  rm -f "$dir/teilen/fertig-$phase"
  qemu-system-x86_64 -nodefaults -no-user-config -display none -no-reboot \
    "${beschleunigung[@]}" -smp "$vm_cpus" -m 2048 -nic none \
    -kernel "$abbild/vmlinuz" -initrd "$abbild/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 panic=-1 quiet" \
    "${laufwerke[@]}" \
    -virtfs "local,path=$dir/teilen,mount_tag=marlox,security_model=none,id=teilen" \
    -serial "file:$dir/konsole-$phase.log" </dev/null >"$dir/qemu-$phase.log" 2>&1 &
  q=$!
  echo "$q" >"$dir/qemu.pid"
  if ! timeout "$boot_frist" tail --pid="$q" -f /dev/null; then
    maschine_beenden "$q"
    schlecht "$phase: Maschine in $boot_frist s fertig" "$(tail -n 20 "$dir/konsole-$phase.log")"
    return 1
  fi
  wait "$q" || rc=$?
  if ((rc != 0)) || [[ ! -f $dir/teilen/fertig-$phase ]]; then
    schlecht "$phase: Maschine hat ihr Skript zu Ende gebracht" "qemu: Status $rc" \
      "$(cat "$dir/qemu-$phase.log")" "$(tail -n 20 "$dir/konsole-$phase.log")"
    return 1
  fi
}

# maschine_beenden PID: ends a qemu process: SIGTERM, which it takes as the
# power switch, then SIGKILL. Only a process that is still this stage's qemu
# is signalled.
maschine_beenden() {
  local q=$1
  [[ $(cat "/proc/$q/comm" 2>/dev/null) == qemu-system-x86* ]] || return 0
  kill -TERM "$q" 2>/dev/null || return 0
  timeout 15 tail --pid="$q" -f /dev/null && return 0
  kill -KILL "$q" 2>/dev/null || true
  timeout 15 tail --pid="$q" -f /dev/null || true
}

# durchgang NAME BASIS: one run of the machine on a fresh layer of BASIS:
# its first boot and, on the same disk, a second one. Prints the results of
# both boots.
durchgang() {
  local name=$1 basis=$2 dir=$lauf_dir/$1 phase
  maschine_vorbereiten "$dir" "$basis"
  for phase in start1 start2; do
    if ! starten "$dir" "$phase"; then
      cat "$dir/teilen/ergebnis-$phase" 2>/dev/null
      return 1
    fi
    cat "$dir/teilen/ergebnis-$phase"
  done
}

# alle_beenden: ends every machine and run of this stage that is still
# there, and checks that none of their processes is left.
alle_beenden() {
  local p f uebrig=
  for f in "$lauf_dir"/*/qemu.pid; do
    [[ -f $f ]] && maschine_beenden "$(cat "$f")"
  done
  for p in "${laeufe[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${laeufe[@]}"; do wait "$p" 2>/dev/null || true; done
  for f in "$lauf_dir"/*/qemu.pid; do
    [[ -f $f ]] || continue
    p=$(cat "$f")
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == qemu-system-x86* ]] && uebrig+=" $p"
  done
  if [[ -z $uebrig ]]; then gut "Maschinen beendet, kein qemu-Prozess übrig"; else
    schlecht "Maschinen beendet, kein qemu-Prozess übrig" "noch da:$uebrig"
  fi
}
