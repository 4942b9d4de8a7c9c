# W-003 and W-002 on the machine's own kernel, checked from outside the
# tool: swapon, the kernel's counters, /etc/fstab, the swap file's mode and
# extents, systemd and the nginx master's limits. Sourced by gast.sh; the
# run's name is in $durchgang, and $zustand keeps what the second boot of a
# run compares with.

swapdatei=/marlox.swap
fstab_eintrag=("# Marlox: Swapdatei (W-003-swapdatei)" "/marlox.swap none swap sw 0 0")
sysctl_dropin=/etc/sysctl.d/90-marlox-swap.conf

# swap_erwartet: the file's size in MiB on this machine, by the step's rule:
# a quarter of the memory, 1 to 4 GiB, whole MiB.
swap_erwartet() {
  awk '$1 == "MemTotal:" { q = int($2 * 1024 / 4); if (q < 2^30) q = 2^30; if (q > 2^32) q = 2^32
    print int(q / 2^20) }' /proc/meminfo
}

# swap_aktiv: what the kernel has enabled as swap, one area a line.
swap_aktiv() { swapon --show=NAME,TYPE,SIZE --noheadings --raw --bytes; }

swap_mib() { awk '$1 == "SwapTotal:" { print int($2 / 1024) }' /proc/meminfo; }

# swap_stand: what the step may change, for "nothing changed".
swap_stand() {
  swap_aktiv
  cat /proc/sys/vm/swappiness
  stat -c '%n %a %U:%G %s %b %Y %Z' /etc/fstab "$swapdatei" "$sysctl_dropin" 2>&1
  sha256sum /etc/fstab "$sysctl_dropin" 2>&1
  ls -d /etc/fstab.marlox-neu* 2>&1
}

# geschrieben_kib FILE: how much of the file's allocation holds data;
# fallocate's extents stay "unwritten" until something is written there.
geschrieben_kib() {
  filefrag -v "$1" | awk '
    /^ *[0-9]+:/ { n = split($0, f, ":"); len = f[4] + 0; if ($0 !~ /unwritten/) w += len }
    /blocks of/ { match($0, /blocks of [0-9]+/); b = substr($0, RSTART + 10, RLENGTH - 10) }
    END { print w * b / 1024 }'
}

# swap_eingerichtet NAME: the swap file is there and enabled, in /etc/fstab
# once below what was there before, and swappiness is 10 now and for later
# boots.
swap_eingerichtet() {
  local name=$1 mib bytes
  mib=$(swap_erwartet)
  bytes=$((mib * 1048576))
  gleich "$name: swapon zeigt $swapdatei" <(swap_aktiv) <(zeilen "$swapdatei file $((bytes - 4096))")
  gleich "$name: vm.swappiness ist 10" /proc/sys/vm/swappiness <(zeilen 10)
  gleich "$name: /etc/fstab mit Kommentar und Zeile, einmal, Rechte und Eigentümer erhalten, keine .marlox-neu*" \
    <(cat /etc/fstab; stat -c '%a %U:%G' /etc/fstab; ls /etc/fstab.marlox-neu* 2>/dev/null) \
    <(cat "$zustand/fstab-vorher"; zeilen "${fstab_eintrag[@]}"; cat "$zustand/fstab-rechte")
  gleich "$name: $sysctl_dropin" <(cat "$sysctl_dropin"; stat -c '%a %U:%G' "$sysctl_dropin") <(zeilen \
    "# MANAGED BY MARLOX - DO NOT EDIT" \
    "# Swap faengt Lastspitzen ab; im Normalbetrieb bleibt der Speicher im RAM." \
    "vm.swappiness = 10" "644 root:root")
  gleich "$name: Swapdatei 0600 root, $mib MiB, ganz belegt" \
    <(stat -c '%a %U:%G %s' "$swapdatei"; (($(stat -c '%b * %B' "$swapdatei") >= bytes)) && echo belegt) \
    <(zeilen "600 root:root $bytes" belegt)
  # mkswap writes its header into the first page; the rest stays as
  # fallocate reserved it.
  local kib
  kib=$(geschrieben_kib "$swapdatei")
  if ((kib <= 1024)); then gut "$name: Swapdatei reserviert, nicht geschrieben (fallocate)"; else
    schlecht "$name: Swapdatei reserviert, nicht geschrieben (fallocate)" "$kib KiB geschrieben" \
      "$(filefrag -v "$swapdatei" | head -n 20)"
  fi
}

# fstab_merken: /etc/fstab before the step, with a mode of its own that the
# rewrite must keep.
fstab_merken() {
  chmod 0640 /etc/fstab
  cp /etc/fstab "$zustand/fstab-vorher"
  stat -c '%a %U:%G' /etc/fstab >"$zustand/fstab-rechte"
}

# vorschau KENNUNG: the step's preview, its purpose line checked and taken
# off as `bericht` does with the run's.
vorschau() {
  lauf marloxctl wanderung vorschau "$1"
  if [[ $(head -n1 "$aus") != "$1: "?* ]]; then
    schlecht "Vorschau $1: die erste Zeile nennt den Zweck" "$(head -n1 "$aus")"
  fi
  tail -n +2 "$aus" >"$tmp/rest"
  mv "$tmp/rest" "$aus"
}

# fstab_unterschied: the diff of /etc/fstab the preview shows, as diff -u
# prints it between the fstab before the step and the one with the entry.
fstab_unterschied() {
  zeilen "--- /etc/fstab" "+++ /etc/fstab"
  diff -u "$zustand/fstab-vorher" <(cat "$zustand/fstab-vorher"; zeilen "${fstab_eintrag[@]}") |
    tail -n +3
}

# dropin_unterschied: the diff of the new sysctl drop-in.
dropin_unterschied() {
  zeilen "--- /dev/null" "+++ $sysctl_dropin" "@@ -0,0 +1,3 @@" \
    "+# MANAGED BY MARLOX - DO NOT EDIT" \
    "+# Swap faengt Lastspitzen ab; im Normalbetrieb bleibt der Speicher im RAM." \
    "+vm.swappiness = 10"
}

# swap_vorschau_neu NAME: on a node without swap the preview names every
# change of the run, with the diffs, and changes nothing itself.
swap_vorschau_neu() {
  local mib stand
  mib=$(swap_erwartet)
  stand=$(swap_stand)
  vorschau W-003-swapdatei
  ergebnis "$1: Vorschau nennt Anlage, Programme und die Diffs" 3 <(
    zeilen "würde anlegen: $swapdatei ($mib MiB)" \
      "würde ausführen: fallocate -l $((mib * 1048576)) $swapdatei" \
      "würde ausführen: mkswap $swapdatei" "würde ausführen: swapon $swapdatei" \
      "würde schreiben: /etc/fstab"
    fstab_unterschied
    zeilen "würde schreiben: $sysctl_dropin"
    dropin_unterschied
    zeilen "würde ausführen: sysctl -w vm.swappiness=10" "Der Lauf würde 7 Änderung(en) vornehmen.")
  gleich "$1: Vorschau ändert nichts" <(swap_stand) <(printf '%s\n' "$stand")
}

# swap_vorschau_fertig NAME: with the swap set up the preview finds nothing
# to do.
swap_vorschau_fertig() {
  local stand
  stand=$(swap_stand)
  vorschau W-003-swapdatei
  ergebnis "$1: Vorschau: nichts zu tun" 0 <(zeilen \
    "Nichts zu tun: Swap ist bereits eingerichtet ($(swap_mib) MiB). Es wurde nichts verändert.")
  gleich "$1: Vorschau ändert nichts" <(swap_stand) <(printf '%s\n' "$stand")
}

swap_anlegen() {
  local mib uuid stand
  fstab_merken
  gleich "$durchgang: vorher kein Swap" <(swap_aktiv; swap_mib) <(zeilen 0)
  mib=$(swap_erwartet)
  swap_vorschau_neu "$durchgang: W-003 vor Lauf 1"
  bericht W-003-swapdatei
  uuid=$(blkid -o value -s UUID "$swapdatei" 2>&1)
  ergebnis "$durchgang: W-003 Lauf 1: legt die Swapdatei an, hängt sie ein, trägt sie ein" 0 <(zeilen \
    "Setting up swapspace version 1, size = $mib MiB ($((mib * 1048576 - 4096)) bytes)" \
    "no label, UUID=$uuid" \
    "$swapdatei eingehängt ($mib MiB)." \
    "/etc/fstab ergänzt: ${fstab_eintrag[1]}" \
    "vm.swappiness = 10")
  swap_eingerichtet "$durchgang: W-003 Lauf 1"
  swap_vorschau_fertig "$durchgang: W-003 nach Lauf 1"
  swap_schon_da "$durchgang: W-003 Lauf 2"
}

# swap_schon_da NAME: a further run finds the swap and changes nothing.
swap_schon_da() {
  local stand
  stand=$(swap_stand)
  bericht W-003-swapdatei
  ergebnis "$1: Swap ist bereits eingerichtet" 0 \
    <(zeilen "Swap ist bereits eingerichtet ($(swap_mib) MiB). Es wurde nichts verändert.")
  gleich "$1: nichts verändert" <(swap_stand) <(printf '%s\n' "$stand")
}

# After the reboot the swap comes from /etc/fstab (systemd's swap unit of
# the line), swappiness from the drop-in.
swap_nach_neustart() {
  gleich "$durchgang: nach dem Neustart: Swap aus /etc/fstab aktiv" \
    <(systemctl is-active marlox.swap.swap) <(zeilen active)
  swap_eingerichtet "$durchgang: nach dem Neustart"
  swap_schon_da "$durchgang: W-003 nach dem Neustart"
}

# Switched off by hand: the file stays, and the step leaves it alone.
swap_abgeschaltet() {
  local stand
  swapoff "$swapdatei"
  stand=$(swap_stand)
  bericht W-003-swapdatei
  ergebnis "$durchgang: W-003 nach swapoff: lässt die Datei liegen" 0 <(zeilen \
    "$swapdatei liegt bereits da, ist aber nicht eingehängt. Das war vermutlich eine bewusste Entscheidung; die Datei bleibt unberührt.")
  gleich "$durchgang: W-003 nach swapoff: nichts verändert, kein Swap" \
    <(swap_stand; swap_mib) <(printf '%s\n' "$stand" 0)
}

dropin_nginx=/etc/systemd/system/nginx.service.d/marlox-dateigrenze.conf

# After the reboot nginx starts with the drop-in's limit: nothing to do.
nginx_nach_neustart() {
  local master
  master=$(hauptprozess nginx)
  gleich "W-002 nach dem Neustart: systemd und der Master haben 65535" \
    <(systemctl show -p LimitNOFILE nginx; open_files "$master") <(zeilen LimitNOFILE=65535 "65535 65535")
  bericht W-002-nginx-dateigrenze
  ergebnis "W-002 nach dem Neustart: nichts zu tun" 0 <(zeilen \
    "$dropin_nginx steht bereits richtig." "Der laufende nginx hat die Grenze bereits (65535).")
  gleich "W-002 nach dem Neustart: nginx nicht neu gestartet" <(hauptprozess nginx) <(zeilen "$master")
}

# nginx stopped: the limit holds from its next start; the step starts
# nothing.
nginx_gestoppt() {
  local vorher
  systemctl stop nginx
  vorher=$(sha256sum "$dropin_nginx"; stat -c '%a %Y' "$dropin_nginx")
  bericht W-002-nginx-dateigrenze
  ergebnis "W-002 bei gestopptem nginx: gilt ab dem nächsten Start" 0 <(zeilen \
    "$dropin_nginx steht bereits richtig." "nginx läuft nicht; die Grenze gilt ab dem nächsten Start.")
  gleich "W-002 bei gestopptem nginx: nginx bleibt aus, Drop-in unverändert" \
    <(systemctl is-active nginx; sha256sum "$dropin_nginx"; stat -c '%a %Y' "$dropin_nginx") \
    <(zeilen inactive; printf '%s\n' "$vorher")
}
