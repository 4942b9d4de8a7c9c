# Shared by the checks of the package, the manual page and the completion:
# a private temporary directory, failures collected with a reason, and the
# verdict at the end. Sourced, not run.
set -uo pipefail

export LC_ALL=C.UTF-8
tmp=$(mktemp -d "${TMPDIR:-/tmp}/marlox-paket.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fehler=0
bestanden=0

# fail REASON...: one failed check, with what was expected and seen.
fail() {
  printf 'FEHLER: %s\n' "$*" >&2
  fehler=$((fehler + 1))
}

ok() { bestanden=$((bestanden + 1)); }

# same NAME EXPECTED ACTUAL: equal texts, else a diff.
same() {
  if [[ "$2" == "$3" ]]; then
    ok
  else
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /' >&2
  fi
}

# Words of a whitespace-separated list, sorted, one a line.
sorted() { tr -s ' \n' '\n\n' <<<"$*" | sed '/^$/d' | LC_ALL=C sort; }

# The words of $2 that are not in $1.
missing_in() { LC_ALL=C comm -13 <(sorted "$1") <(sorted "$2") | tr '\n' ' ' | sed 's/ $//'; }

finish() {
  printf '%d passed, %d failed\n' "$bestanden" "$fehler"
  ((fehler == 0))
  exit
}
