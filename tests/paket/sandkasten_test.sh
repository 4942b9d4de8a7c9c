#!/usr/bin/env bash
# The log cleanup still works inside the sandbox of its service unit: one
# real run of `marloxctl logs aufraeumen` under strace, on a node tree of
# temporary directories mounted over the real paths in a private mount
# namespace, must do its work with no more capabilities than the unit's
# CapabilityBoundingSet=, using only system calls that its SystemCallFilter=
# allows, and writing only below its ReadWritePaths=.
# Usage: sandkasten_test.sh BINARY SOURCE_DIR. Exit 77: no mount namespace.
bin=$1
quelle=$2
source "$(dirname "$0")/lib.sh"
dienst=$quelle/packaging/systemd/marlox-logs-aufraeumen.service

command -v strace >/dev/null || { echo "strace fehlt (scripts/setup)" >&2; exit 1; }
namensraum=$quelle/tests/support/namensraum
if ! "$namensraum" mount -t tmpfs marlox-test /opt 2>/dev/null; then
  echo "keine privaten Mount-Namensräume: $("$namensraum" --grund)"
  exit 77
fi

# The binary runs from the temporary directory, so that the file systems
# mounted over /opt and /var cannot hide it.
cp "$bin" "$tmp/marloxctl"

# The service keeps only these capabilities; the run gets the same bounding
# set, and the node's directories belong to other users, as on a node.
kaps=$(sed -n 's/^CapabilityBoundingSet=//p' "$dienst" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
[[ -n $kaps ]] || fail "$dienst ohne CapabilityBoundingSet="

cat >"$tmp/lauf.sh" <<'EOF_RUN'
set -eu
tmp=$1
kaps=$2
for d in /opt /var/lib /var/log /run; do mount -t tmpfs marlox-test "$d"; done
mkdir /run/marlox  # RuntimeDirectory=, which systemd makes before the run
mkdir -p /var/lib/marlox/staging /opt/wildfly/standalone/log /var/log/marlox/subscriptions/s1/alt.example
cat >/var/lib/marlox/protokolle.json <<'JSON'
{"aufbewahrung": {"keepDays": 1, "wildflyKeepDays": 1}, "verzeichnisse": []}
JSON
alt='2020-01-01 00:00'
touch -d "$alt" /opt/wildfly/standalone/log/server.log.2020-01-01 /opt/wildfly/standalone/log/server.log
touch -d "$alt" /var/log/marlox/subscriptions/s1/alt.example/access.log.1
for i in $(seq -w 1 22); do mkdir /var/lib/marlox/staging/$i; done
chown -R 1001:1001 /opt/wildfly
chown -R 1002:1002 /var/log/marlox/subscriptions/s1
chmod -R go-rwx /opt/wildfly /var/log/marlox/subscriptions/s1
status=0
setpriv --no-new-privs --bounding-set "-all,$kaps" \
  strace -f -y -qq -o "$tmp/spur" "$tmp/marloxctl" logs aufraeumen >"$tmp/bericht" 2>"$tmp/fehler" || status=$?
echo $status >"$tmp/status"
for d in /opt/wildfly/standalone/log /var/log/marlox/subscriptions/s1 /var/lib/marlox/staging; do
  echo "$d:"; ls "$d"
done >"$tmp/danach"
EOF_RUN
"$namensraum" bash "$tmp/lauf.sh" "$tmp" "$kaps" || fail "der Lauf im Namensraum ist gescheitert"

same "Status des Laufs" 0 "$(cat "$tmp/status" 2>/dev/null)"
[[ -s $tmp/fehler ]] && fail "Standardfehler des Laufs: $(cat "$tmp/fehler")"
same "was danach bleibt" "/opt/wildfly/standalone/log:
server.log
/var/log/marlox/subscriptions/s1:
/var/lib/marlox/staging:
$(seq -w 3 22)" "$(cat "$tmp/danach")"

# The unit's filter: what systemd allows for @system-service, less the
# groups it takes away again. Groups nest; they are expanded here.
gruppe() {
  eintraege $(systemd-analyze syscall-filter --no-pager "$1" </dev/null | sed -n "s/^    \([@a-z0-9_-]*\)$/\1/p")
}
erlaubt=$(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$dienst")
verboten=$(sed -n 's/^SystemCallFilter=~//p' "$dienst")
[[ -n $erlaubt ]] || fail "$dienst ohne SystemCallFilter="
# An entry is a group ("@file-system") or a single system call.
eintraege() {
  local e
  for e in "$@"; do if [[ $e == @* ]]; then gruppe "$e"; else echo "$e"; fi; done | sort -u
}
eintraege $erlaubt >"$tmp/erlaubt"
eintraege $verboten >"$tmp/verboten"
comm -23 "$tmp/erlaubt" "$tmp/verboten" >"$tmp/filter"
sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$tmp/spur" | sort -u >"$tmp/benutzt"
ausserhalb=$(comm -23 "$tmp/benutzt" "$tmp/filter" | tr '\n' ' ')
[[ -z $ausserhalb ]] && ok || fail "Systemaufrufe, die der Filter verweigert: $ausserhalb"

# MemoryDenyWriteExecute=: no mapping that is writable and executable.
grep -E '(mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE' "$tmp/spur" &&
  fail "beschreibbare und ausführbare Abbildung" || ok

# Everything the run removes or writes lies below a ReadWritePaths= entry.
schreibbar="$(sed -n 's/^ReadWritePaths=//p' "$dienst" | tr ' ' '\n' | sed 's/^-//')
$(sed -n 's/^RuntimeDirectory=//p' "$dienst" | tr ' ' '\n' | sed 's/^/\/run\//')"
# strace -y shows the directory of a descriptor: "unlinkat(4</x/y>, "z", 0)".
ziele=$(grep -E -e '^[0-9]+ +(unlinkat|mkdirat|renameat2?|unlink|rmdir|mkdir|rename)\(' \
  -e '^[0-9]+ +openat\(.*(O_WRONLY|O_RDWR|O_CREAT)' "$tmp/spur" |
  sed -n -E \
    -e 's/^[0-9]+ +[a-z0-9]+\([^,]*, "(\/[^"]*)".*/\1/p; t' \
    -e 's/^[0-9]+ +[a-z0-9]+\([0-9]+<([^>]*)>, "([^"]*)".*/\1\/\2/p; t' \
    -e 's/^[0-9]+ +[a-z0-9]+\("(\/[^"]*)".*/\1/p')
[[ -n $ziele ]] || fail "der Lauf hat nichts entfernt"
while read -r ziel; do
  [[ -z $ziel ]] && continue
  drin=0
  for w in $schreibbar; do [[ $ziel == "$w"/* ]] && drin=1; done
  ((drin)) && ok || fail "schreibt außerhalb von ReadWritePaths=: $ziel"
done <<<"$ziele"

finish
