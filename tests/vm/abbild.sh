# The machine's disks: a Debian 12 root with the distribution's kernel, the
# services the steps work on and the libraries the package links, built
# once with debootstrap and kept under $wurzeln/vm. The ext4 root is made from
# the debootstrap tree by mke2fs itself, the xfs root by the machine on a
# second disk, so neither needs a loop device. The key of the kept disks is
# a digest of this file and of the package's dependencies: a change of
# either builds anew. Sourced by tests/vm/lauf.

vm_pakete=systemd,systemd-sysv,dbus,udev,kmod,initramfs-tools,linux-image-amd64
vm_pakete+=,nginx,e2fsprogs,xfsprogs,util-linux,procps,strace
# The roots are 8 GiB, sparse: W-003 on a 2 GiB machine wants 4 GiB free.
vm_groesse=8G

# The machine's own starter: mounts the shared folder and runs the script
# the stage put there for this boot, then powers the machine off. It runs
# once the machine is up, as an operator would log in.
vm_einheit='[Unit]
Description=Lauf der Maschinenstufe
DefaultDependencies=no
After=multi-user.target

[Service]
Type=exec
ExecStart=/usr/local/sbin/marlox-vm-lauf
StandardOutput=journal+console
StandardError=journal+console
'
vm_starter='#!/bin/sh
mkdir -p /run/marlox
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 marlox /run/marlox; then
  bash /run/marlox/gast.sh
else
  echo "marlox-vm-lauf: der geteilte Ordner fehlt"
fi
systemctl poweroff
'

# helfer CMD...: runs CMD in a process group of its own and waits for it, so
# that an interrupt of the stage is taken at once and ends the whole group
# (debootstrap's dpkg and downloads included); see ende.
helfer() {
  setsid "$@" &
  helfer_pid=$!
  local rc=0
  wait "$helfer_pid" || rc=$?
  helfer_pid=
  return "$rc"
}

# abbild_paketliste DEB: the package names of the package's dependencies,
# the first of each set of alternatives, joined by ",".
abbild_paketliste() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep . | paste -sd,
}

# abbild_bereit DEB: sets $abbild to the kept disks for this package, built
# first when there are none: ext4.img (the root), vmlinuz and initrd.img
# (from its /boot). Skips the stage where no Debian mirror is reachable.
abbild_bereit() {
  local deb=$1 schluessel
  schluessel=$({ cat "${BASH_SOURCE[0]}"; dpkg-deb -f "$deb" Depends; } | sha256sum | cut -c1-16)
  abbild=$zwischenspeicher/abbild-$schluessel
  if [[ -f $abbild/ext4.img ]]; then
    echo "vm: Abbild aus dem Zwischenspeicher ($(basename "$abbild"))"
    return 0
  fi

  local quellen spiegel
  spiegel_bereit

  local t0=$SECONDS neu=$abbild.neu log=$zwischenspeicher/abbild.log w
  # Kept disks of earlier keys are of no further use and large.
  weg "$zwischenspeicher"/abbild-*
  mkdir -p "$neu"
  w=$neu/wurzel
  if ! helfer debootstrap --variant=minbase --include="$vm_pakete,$(abbild_paketliste "$deb")" \
    bookworm "$w" "$spiegel" >"$log" 2>&1; then
    schlecht "debootstrap" "$(tail -n 20 "$log")"
    return 1
  fi
  printf '%s\n' "$quellen" >"$w/etc/apt/sources.list"
  echo '/dev/vda / ext4 errors=remount-ro 0 1' >"$w/etc/fstab"
  echo marlox-vm >"$w/etc/hostname"
  printf '%s' "$vm_einheit" >"$w/etc/systemd/system/marlox-vm-lauf.service"
  ln -s ../marlox-vm-lauf.service "$w/etc/systemd/system/multi-user.target.wants/marlox-vm-lauf.service"
  printf '%s' "$vm_starter" >"$w/usr/local/sbin/marlox-vm-lauf"
  chmod 755 "$w/usr/local/sbin/marlox-vm-lauf"
  # The machine has no network and never updates itself.
  rm -f "$w"/etc/systemd/system/timers.target.wants/apt-daily*.timer
  chroot "$w" apt-get clean
  # What a machine without network, sound or graphics never loads, and what
  # nobody reads there: a smaller root is copied faster onto the xfs disk.
  local kern
  kern=$(basename "$w"/usr/lib/modules/*)
  rm -rf "$w/usr/lib/modules/$kern/kernel/"{sound,drivers/{net,gpu,media,infiniband,iio,staging}} \
    "$w/usr/lib/modules/$kern/kernel/net/"{wireless,mac80211,bluetooth} \
    "$w"/usr/share/{doc,man,locale}/* "$w"/var/lib/apt/lists/*
  chroot "$w" depmod "$kern"
  cp "$w"/boot/vmlinuz-* "$neu/vmlinuz"
  cp "$w"/boot/initrd.img-* "$neu/initrd.img"
  if ! helfer mke2fs -q -t ext4 -L marlox -d "$w" "$neu/ext4.img" "$vm_groesse" >>"$log" 2>&1; then
    schlecht "mke2fs -d" "$(tail -n 20 "$log")"
    return 1
  fi
  weg "$w"
  mv "$neu" "$abbild"
  echo "vm: Abbild neu gebaut in $((SECONDS - t0)) s ($(basename "$abbild"))"
}

# xfs_bereit: the xfs root beside the ext4 root, made once: the machine
# boots its ext4 root, formats a second disk as xfs and copies the kept ext4
# root, attached read-only as a third disk, onto it.
xfs_bereit() {
  [[ -f $abbild/xfs.img ]] && return 0
  local t0=$SECONDS dir=$lauf_dir/xfs-anlegen
  mkdir -p "$dir"
  rm -f "$abbild/xfs.img.neu"
  truncate -s "$vm_groesse" "$abbild/xfs.img.neu"
  maschine_vorbereiten "$dir" "$abbild/ext4.img"
  if ! starten "$dir" xfs-anlegen "$abbild/xfs.img.neu,format=raw" "$abbild/ext4.img,format=raw,readonly=on" ||
    [[ ! -f $dir/teilen/xfs-fertig ]]; then
    schlecht "xfs-Wurzel angelegt" "$(cat "$dir/teilen/ergebnis-xfs-anlegen" 2>/dev/null)" \
      "$(tail -n 20 "$dir/konsole.log")"
    rm -f "$abbild/xfs.img.neu"
    return 1
  fi
  mv "$abbild/xfs.img.neu" "$abbild/xfs.img"
  echo "vm: xfs-Wurzel angelegt in $((SECONDS - t0)) s"
}
