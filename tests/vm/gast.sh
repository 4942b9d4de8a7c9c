# Runs inside the machine, as root, from its marlox-vm-lauf unit once the
# machine is up: the boot's part of a run, named in the shared folder's
# "auftrag". The checks print their lines into the shared folder, where the
# stage reads them; "fertig-<phase>" says the script got to its end.
set -uo pipefail
export LC_ALL=C.UTF-8

teilen=/run/marlox
stufe=vm
cd "$teilen" || exit 1
source ./lib.sh
source ./wanderungen.sh
source ./swap.sh
source ./signale.sh

# The commands of the checks are the machine's own processes; the node
# stage's helpers work on this machine's root.
knoten() { "$@" </dev/null; }
R=
pid1=1
zustand=$teilen/zustand
tmp=$(mktemp -d)
aus=$tmp/aus
err=$tmp/err

read -r durchgang phase <auftrag
exec >"ergebnis-$phase" 2>&1

gestartet() {
  local z
  z=$(timeout 300 systemctl is-system-running --wait 2>&1)
  if [[ $z == running ]]; then gut "$durchgang $phase: Maschine gestartet, alle Einheiten laufen"; else
    schlecht "$durchgang $phase: Maschine gestartet, alle Einheiten laufen" "Zustand: $z" \
      "$(systemctl --failed --no-pager 2>&1)"
  fi
}

paket_einspielen() {
  lauf dpkg -i "$teilen/marloxctl.deb"
  gleich "$durchgang: Paket mit dpkg -i eingespielt" \
    <(echo "Status $status"; marloxctl version) \
    <(echo "Status 0"; echo "marloxctl $(dpkg-deb -f "$teilen/marloxctl.deb" Version)")
}

# xfs_anlegen: the xfs root: the second disk formatted as xfs and filled
# with the kept ext4 root, the third disk, as it was built.
xfs_anlegen() {
  mkdir -p /mnt/quelle /mnt/ziel
  mkfs.xfs -q -f -L marlox /dev/vdb &&
    mount -o ro,noload /dev/vdc /mnt/quelle &&
    mount /dev/vdb /mnt/ziel &&
    cp -a /mnt/quelle/. /mnt/ziel/ &&
    rm -rf /mnt/ziel/lost+found &&
    echo '/dev/vda / xfs defaults 0 0' >/mnt/ziel/etc/fstab &&
    umount /mnt/ziel &&
    umount /mnt/quelle &&
    touch "$teilen/xfs-fertig"
}

case "$durchgang $phase" in
xfs-anlegen*) xfs_anlegen ;;
"ext4 start1")
  gestartet
  paket_einspielen
  selbsttest
  swap_anlegen
  nginx_dateigrenze
  ;;
"ext4 start2")
  gestartet
  swap_nach_neustart
  nginx_nach_neustart
  swap_abgeschaltet
  nginx_gestoppt
  ;;
"xfs start1")
  gestartet
  gleich "xfs: die Wurzel ist xfs" <(findmnt -no FSTYPE -T /) <(zeilen xfs)
  paket_einspielen
  swap_anlegen
  ;;
"xfs start2")
  gestartet
  swap_nach_neustart
  swap_abgeschaltet
  ;;
"signale start1")
  gestartet
  paket_einspielen
  signale_vor_dem_swap
  ;;
"signale start2")
  gestartet
  swap_nach_neustart
  ;;
*) schlecht "Auftrag bekannt" "$durchgang $phase" ;;
esac
rm -rf "$tmp"
touch "$teilen/fertig-$phase"
