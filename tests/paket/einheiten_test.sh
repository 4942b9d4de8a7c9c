#!/usr/bin/env bash
# The log cleanup's systemd units pass systemd's own checks: `verify` against
# the built binary and manual page (no running systemd is needed), and
# `security` keeps the service's exposure low. Usage:
# einheiten_test.sh BINARY SOURCE_DIR
bin=$1
quelle=$2
source "$(dirname "$0")/lib.sh"

dienst=marlox-logs-aufraeumen.service
zeitgeber=marlox-logs-aufraeumen.timer
einheiten=$quelle/packaging/systemd

same "ExecStart des Dienstes" 'ExecStart=/usr/sbin/marloxctl logs aufraeumen' \
  "$(grep '^ExecStart=' "$einheiten/$dienst")"

# verify checks that ExecStart is executable and that the manual page named
# in Documentation= exists: point both at what this build made.
mkdir -p "$tmp/einheiten" "$tmp/man/man8"
sed "s#^ExecStart=/usr/sbin/marloxctl #ExecStart=$bin #" "$einheiten/$dienst" >"$tmp/einheiten/$dienst"
cp "$einheiten/$zeitgeber" "$tmp/einheiten/"
gzip -9n -c "$quelle/doc/marloxctl.8" >"$tmp/man/man8/marloxctl.8.gz"

MANPATH=$tmp/man systemd-analyze verify "$tmp/einheiten/$dienst" "$tmp/einheiten/$zeitgeber" \
  >"$tmp/verify" 2>&1
status=$?
if ((status == 0)) && [[ ! -s $tmp/verify ]]; then ok; else
  fail "systemd-analyze verify (Status $status): $(cat "$tmp/verify")"
fi

# Exposure on systemd's scale of 0 to 10, times ten: at most 2.0. The
# service deletes as root; losing its sandbox must not go unnoticed.
systemd-analyze security --offline=yes --threshold=20 "$tmp/einheiten/$dienst" >"$tmp/security" 2>&1
status=$?
if ((status == 0)); then ok; else
  fail "systemd-analyze security: $(grep -i 'overall exposure' "$tmp/security")"
fi

# What the cleanup needs from the sandbox: writing where it deletes.
schreibbar=$(sed -n 's/^ReadWritePaths=//p' "$einheiten/$dienst" | tr ' ' '\n' | sed 's/^-//')
for pfad in /var/lib/marlox /var/log/marlox /opt/wildfly/standalone/log; do
  grep -qx -- "$pfad" <<<"$schreibbar" && ok || fail "ReadWritePaths ohne $pfad"
done

# The node lock's directory, kept after a run: a step by hand may hold the
# lock on its file meanwhile.
for zeile in 'RuntimeDirectory=marlox' 'RuntimeDirectoryPreserve=yes'; do
  grep -qx -- "$zeile" "$einheiten/$dienst" && ok || fail "$dienst ohne $zeile"
done

# Type, schedule and enablement as operators rely on them.
for zeile in 'Type=oneshot'; do
  grep -qx -- "$zeile" "$einheiten/$dienst" && ok || fail "$dienst ohne $zeile"
done
if grep -q '^\[Install\]' "$einheiten/$dienst"; then
  fail "$dienst hat einen [Install]-Abschnitt; es startet nur über den Zeitgeber"
else ok; fi
for zeile in 'OnCalendar=daily' 'Persistent=true' 'WantedBy=timers.target'; do
  grep -qx -- "$zeile" "$einheiten/$zeitgeber" && ok || fail "$zeitgeber ohne $zeile"
done
grep -q '^RandomizedDelaySec=[1-9]' "$einheiten/$zeitgeber" && ok || fail "$zeitgeber ohne RandomizedDelaySec"

finish
