# The node's root file system: a minimal Debian 12 with the services of a
# hosting node and the libraries the package links, built once with
# debootstrap and kept under $wurzeln/knoten. Each run boots an overlay of it, so
# the kept root stays as built. The key of the kept root is a digest of this
# file and of the package's dependencies: a change of either builds anew.
# Sourced by tests/knoten/lauf.

# What a node runs besides marloxctl: the services the steps work on.
knoten_dienste=(nginx redis-server redis-tools rspamd crowdsec)
knoten_basis=systemd,systemd-sysv,dbus,ca-certificates,iproute2,procps,util-linux

# debian_quellen: the host's Debian 12 sources (main, updates, security) as
# lines of a sources.list, read from what apt itself reports, whatever the
# format of the host's files.
debian_quellen() {
  apt-cache policy 2>/dev/null | awk '
    $1 ~ /^[0-9]+$/ && $2 ~ /^(https?|ftp):/ { url = $2; split($3, s, "/"); suite = s[1]; next }
    $1 == "release" && url != "" && $2 ~ /(^|,)o=Debian(,|$)/ && suite ~ /^bookworm(-updates|-security)?$/ {
      zeile = "deb " url " " suite " main"
      if (!(zeile in gesehen)) { gesehen[zeile] = 1; print zeile }
    }
    { url = "" }'
}

# spiegel_bereit: sets $quellen to the host's Debian 12 sources and $spiegel
# to the mirror of bookworm itself, for debootstrap. Skips the stage where no
# Debian mirror is known or reachable.
spiegel_bereit() {
  quellen=$(debian_quellen)
  if [[ -z $quellen ]]; then
    apt-get update -q >/dev/null 2>&1 || true
    quellen=$(debian_quellen)
  fi
  spiegel=$(awk '$3 == "bookworm" { print $2; exit }' <<<"$quellen")
  [[ -n $spiegel ]] || uebersprungen "apt kennt keinen Debian-12-Spiegel"
  python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=30).read()' \
    "$spiegel/dists/bookworm/Release" >/dev/null 2>&1 ||
    uebersprungen "der Debian-Spiegel ist nicht erreichbar"
}

# wurzel_bereit DEB: sets $wurzel to the kept root for this package, built
# first when there is none.
wurzel_bereit() {
  local deb=$1 schluessel
  schluessel=$({ cat "${BASH_SOURCE[0]}"; dpkg-deb -f "$deb" Depends; } | sha256sum | cut -c1-16)
  wurzel=$zwischenspeicher/wurzel-$schluessel
  if [[ -d $wurzel ]]; then
    echo "knoten: Wurzel aus dem Zwischenspeicher ($(basename "$wurzel"))"
    return 0
  fi

  local quellen spiegel
  spiegel_bereit

  local t0=$SECONDS neu=$wurzel.neu log=$zwischenspeicher/wurzel.log
  # Kept roots of earlier keys are of no further use and large.
  weg "$zwischenspeicher"/wurzel-*
  mkdir -p "$zwischenspeicher"
  if ! debootstrap --variant=minbase --include="$knoten_basis" bookworm "$neu" "$spiegel" >"$log" 2>&1; then
    schlecht "debootstrap" "$(tail -n 20 "$log")"
    return 1
  fi
  printf '%s\n' "$quellen" >"$neu/etc/apt/sources.list"
  # crowdsec's maintainer script registers the node with the central API and
  # fails without Internet, unless this file exists before it runs.
  mkdir -p "$neu/etc/crowdsec"
  echo '# Testknoten: keine Anmeldung bei der zentralen API' >"$neu/etc/crowdsec/online_api_credentials.yaml"
  # The booted node has no network: the package's libraries come now, with
  # the package itself, which is then removed again; each run installs the
  # freshly built one.
  cp "$deb" "$neu/var/tmp/marloxctl.deb"
  if ! systemd-nspawn -D "$neu" --register=no --keep-unit -q sh -c '
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -q &&
      apt-get install -y -q "$@" /var/tmp/marloxctl.deb &&
      dpkg --purge marloxctl &&
      apt-get clean' sh "${knoten_dienste[@]}" >>"$log" 2>&1; then
    schlecht "Dienste in der Wurzel eingespielt" "$(tail -n 20 "$log")"
    return 1
  fi
  rm -f "$neu/var/tmp/marloxctl.deb"
  mv "$neu" "$wurzel"
  echo "knoten: Wurzel neu gebaut in $((SECONDS - t0)) s ($(basename "$wurzel"))"
}

# arbeitswurzel: mounts the run's overlay of the kept root at $R; what the
# run changes lands in its upper directory and goes with it.
arbeitswurzel() {
  mkdir -p "$lauf_dir/oben" "$lauf_dir/arbeit" "$lauf_dir/root"
  mount -t overlay marlox-knoten \
    -o "lowerdir=$wurzel,upperdir=$lauf_dir/oben,workdir=$lauf_dir/arbeit" "$lauf_dir/root"
  R=$lauf_dir/root
}

# aufraeumen_vorher: what an earlier run left when it was killed: its node
# (the nspawn it started, by the number it wrote down) and its overlay.
aufraeumen_vorher() {
  local alt
  if [[ -f $lauf_dir/nspawn.pid ]]; then
    alt=$(cat "$lauf_dir/nspawn.pid")
    if [[ $(cat "/proc/$alt/comm" 2>/dev/null) == systemd-nspawn ]]; then
      kill -TERM "$alt" 2>/dev/null || true
      timeout 30 tail --pid="$alt" -f /dev/null || kill -KILL "$alt" 2>/dev/null || true
    fi
  fi
  arbeitswurzel_abbauen
}

arbeitswurzel_abbauen() {
  if mountpoint -q "$lauf_dir/root" 2>/dev/null; then
    umount "$lauf_dir/root" || umount -l "$lauf_dir/root"
  fi
  weg "$lauf_dir"
}

# weg DIR...: removes directories of this stage. A mount that a killed run
# left below one (debootstrap mounts /proc and /sys in its target) is
# detached first, and rm never crosses into another file system.
weg() {
  local d m
  for d in "$@"; do
    [[ -e $d ]] || continue
    findmnt -rn -o TARGET | awk -v d="$d" 'index($0, d "/") == 1' | sort -r |
      while read -r m; do umount -l "$m"; done
    rm -rf --one-file-system "$d"
  done
}
