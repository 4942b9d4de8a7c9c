#!/usr/bin/env bash
# `cmake --install` with a prefix of its own writes below that prefix and
# nowhere else: strace records every system call that creates, changes or
# removes a path, and the only one outside the prefix may be cmake's list of
# installed files in the build tree. What lands below the prefix is the list
# that README.md gives, the units under <prefix>/lib/systemd/system.
# Usage: installation_test.sh BUILD_DIR
bau=$1
source "$(dirname "$0")/lib.sh"

if ! strace -f -qq -o /dev/null true 2>/dev/null; then
  echo "strace kann hier nicht mitlesen"
  exit 77
fi

wurzel=$tmp/wurzel
aufrufe=creat,open,openat,openat2,mkdir,mkdirat,rename,renameat,renameat2,link,linkat
aufrufe+=,symlink,symlinkat,unlink,unlinkat,rmdir,truncate,chmod,fchmodat,chown,lchown
aufrufe+=,fchownat,utime,utimes,utimensat,futimesat,setxattr,lsetxattr,removexattr,lremovexattr
strace -f -qq -o "$tmp/spur" -e trace="$aufrufe" \
  cmake --install "$bau" --prefix "$wurzel" >"$tmp/aus" 2>&1
status=$?
if ((status != 0)); then
  fail "cmake --install (Status $status):"
  sed 's/^/    /' "$tmp/aus" >&2
  finish
fi

# Each path of a call that succeeded; opens count only when they may write.
# A relative path would name the working directory: that is outside too.
grep -v -e '= -1 ' "$tmp/spur" |
  grep -v -E '^[0-9]+ +(open|openat|openat2)\(' >"$tmp/aendernd"
grep -E '^[0-9]+ +(open|openat|openat2)\(' "$tmp/spur" | grep -v -e '= -1 ' |
  grep -E 'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC' >>"$tmp/aendernd"
grep -o '"[^"]*"' "$tmp/aendernd" | tr -d '"' | LC_ALL=C sort -u >"$tmp/pfade"
[[ -s $tmp/pfade ]] && ok || fail "strace hat keinen Schreibzugriff gesehen"
draussen=$(grep -v -e "^$wurzel/" -e "^$wurzel\$" -e "^$bau/install_manifest.txt\$" "$tmp/pfade")
same "Pfade außerhalb von --prefix" "" "$draussen"

same "Installierte Dateien" "\
lib/systemd/system/marlox-logs-aufraeumen.service
lib/systemd/system/marlox-logs-aufraeumen.timer
sbin/marloxctl
share/bash-completion/completions/marloxctl
share/doc/marloxctl/changelog.gz
share/doc/marloxctl/copyright
share/man/man8/marloxctl.8.gz" "$(cd "$wurzel" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)"

finish
