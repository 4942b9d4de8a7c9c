#!/usr/bin/env bash
# Builds the Debian package from this build tree with CPack and checks what
# an installation would get: the exact file list with owners and modes, the
# control fields, dependencies that cover every library the binary links,
# shipped files equal to their sources, maintainer scripts that enable
# nothing, and lintian without errors or warnings.
# Usage: paket_test.sh BINARY SOURCE_DIR BUILD_DIR
bin=$1
quelle=$2
bau=$3
source "$(dirname "$0")/lib.sh"

version=$("$bin" version | sed -n 's/^marloxctl //p')
arch=$(dpkg --print-architecture)
deb=$tmp/out/marloxctl_${version}_${arch}.deb

# The package's directories take their modes from the umask.
umask 022
if ! cpack --config "$bau/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack" 2>&1 || [[ ! -f $deb ]]; then
  fail "cpack hat $(basename "$deb") nicht gebaut:"
  sed 's/^/    /' "$tmp/cpack" >&2
  finish
fi

# --- File list, owners and modes ------------------------------------------
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$tmp/liste"
same "Dateiliste des Pakets" "\
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/marlox-logs-aufraeumen.service
-rw-r--r-- root/root ./lib/systemd/system/marlox-logs-aufraeumen.timer
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/sbin/
-rwxr-xr-x root/root ./usr/sbin/marloxctl
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/marloxctl
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/marloxctl/
-rw-r--r-- root/root ./usr/share/doc/marloxctl/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/marloxctl/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/marloxctl.8.gz" "$(LC_ALL=C sort -k3 "$tmp/liste")"

# --- Control fields -------------------------------------------------------
feld() { dpkg-deb -f "$deb" "$1"; }
same "Package" marloxctl "$(feld Package)"
same "Version" "$version" "$(feld Version)"
same "Architecture" "$arch" "$(feld Architecture)"
same "Section" admin "$(feld Section)"
[[ $(feld Maintainer) == *'<'*@*'>' ]] && ok || fail "Maintainer ohne Adresse: $(feld Maintainer)"

# Every shared library the binary needs comes from a package in Depends.
dpkg-deb -x "$deb" "$tmp/wurzel"
abhaengig=$(feld Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
while read -r bibliothek; do
  pfad=$(ldd "$tmp/wurzel/usr/sbin/marloxctl" | awk -v b="$bibliothek" '$1 == b { print $3 }')
  # dpkg knows a library under one of its two names on merged /usr.
  paket=$(dpkg-query -S "$pfad" "/usr$pfad" "${pfad#/usr}" 2>/dev/null | head -1 | sed 's/[:,].*//')
  if [[ -n $paket ]] && grep -qx -- "$paket" <<<"$abhaengig"; then ok; else
    fail "$bibliothek ($pfad, Paket \"$paket\") fehlt in Depends: $(feld Depends)"
  fi
done < <(readelf -d "$tmp/wurzel/usr/sbin/marloxctl" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
# The PostgreSQL client and cryptographic libraries are loaded on first use, not linked.
for paket in libpq5 libssl3; do
  grep -qx "$paket" <<<"$abhaengig" && ok || fail "$paket fehlt in Depends: $(feld Depends)"
done

# --- Shipped files are the sources ----------------------------------------
gleich() {
  if cmp -s "$1" "$2"; then ok; else fail "$3 weicht von seiner Quelle ab"; fi
}
gleich <(zcat "$tmp/wurzel/usr/share/man/man8/marloxctl.8.gz") "$quelle/doc/marloxctl.8" "das Handbuch"
gleich "$tmp/wurzel/usr/share/bash-completion/completions/marloxctl" \
  "$quelle/packaging/bash-completion/marloxctl" "die Vervollstaendigung"
for einheit in marlox-logs-aufraeumen.service marlox-logs-aufraeumen.timer; do
  gleich "$tmp/wurzel/lib/systemd/system/$einheit" "$quelle/packaging/systemd/$einheit" "$einheit"
done
gleich "$tmp/wurzel/usr/share/doc/marloxctl/copyright" "$quelle/packaging/debian/copyright" "copyright"

# The changelog's newest entry is this version, so a release cannot go out
# with a stale one.
same "Version im changelog" "$version" \
  "$(zcat "$tmp/wurzel/usr/share/doc/marloxctl/changelog.gz" | sed -n '1s/^marloxctl (\([^)]*\)).*/\1/p')"

# --- Maintainer scripts: valid, and they enable nothing -------------------
dpkg-deb -e "$deb" "$tmp/steuer"
for skript in postinst prerm postrm; do
  if [[ ! -x $tmp/steuer/$skript ]]; then fail "$skript fehlt oder ist nicht ausführbar"; continue; fi
  sh -n "$tmp/steuer/$skript" && ok || fail "$skript ist kein gültiges sh"
  if grep -v '^\s*#' "$tmp/steuer/$skript" | grep -qE '(systemctl|deb-systemd-helper|deb-systemd-invoke)[^#]*[[:space:]](enable|start|restart|reload-or-restart)\b'; then
    fail "$skript schaltet eine Einheit ein oder startet sie"
  else ok; fi
done

# --- lintian --------------------------------------------------------------
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1
status=$?
if ((status == 0)); then ok; else
  fail "lintian (Status $status):"
  sed 's/^/    /' "$tmp/lintian" >&2
fi
grep -v 'running with root privileges' "$tmp/lintian"

finish
