#!/usr/bin/env bash
# The layers hold: the shipped program and every test binary call libpq and
# libcrypto only through the loaded tables (none of them defines a function
# of either library's, which would take over the library's own calls); the
# command line includes neither library's headers; the Control Plane
# operations and the layers below them (connection, secrets, loader) print
# nothing; the step packages leave the signal to the executor of plans; and
# only `main` and the option parser (its help and its failure) end the
# process. Two programming errors may end it where they are found:
# a migration step registered twice, and the forked child that sends a
# cancel request.
# Usage: schichten_test.sh SOURCE_DIR BINARY...
source "$(dirname "$0")/paket/lib.sh"

quelle=$1
shift
muster=' (PQ[a-zA-Z]+|EVP_[A-Za-z0-9_]+|ERR_[a-z_]+|RAND_[a-z_]+|OPENSSL_[a-z_]+)$'
for bin in "$@"; do
  fremd=$(nm -D --defined-only "$bin" 2>/dev/null | grep -E "$muster" | awk '{print $3}' | tr '\n' ' ')
  same "$(basename "$bin") defines no library function" "" "$fremd"
done

same "the command line includes no libpq or OpenSSL header" "" \
  "$(grep -lE '#include *<(libpq-fe\.h|libpq/|openssl/)' "$quelle"/src/marloxctl/* || true)"
ausgabe='base/output\.h|std::(cout|cerr|clog)|\b(printf|fprintf|puts|fputs|perror)\s*\(|::write\('
for schicht in zentrale pg geheimnis nachladen; do
  same "no $schicht code writes to standard output or error" "" \
    "$(grep -lE "$ausgabe" "$quelle"/src/$schicht/*.cc "$quelle"/src/$schicht/*.h |
        grep -v '_test\.cc$' || true)"
done

# A step package decides what its step does; the one executor of plans
# carries it out and alone looks at the signal (through the run's Lauf).
signal='\.Da\(\)|Abbruch|abbruch|\.(Abgebrochen|abgebrochen|Ended)\b|std::atomic'
same "the step packages hold no signal checks of their own" "" \
  "$(cd "$quelle" && grep -lE "$signal" src/{nginx,swap,redis,mail,crowdsec}/*.{cc,h} |
      grep -vE '_test\.(cc|h)$' || true)"

# Everything below the handlers returns an outcome; main turns it into the
# exit status. out::Exit's own definition is where main's status goes.
ende='(\b|::)(exit|_exit|_Exit|abort|quick_exit)\s*\(|out::Exit\s*\(|\bterminate\s*\('
same "only main and the option parser end the process" \
  "src/marloxctl/flags.cc src/marloxctl/main.cc src/pg/conn.cc src/wanderung/wanderung.cc" \
  "$(cd "$quelle" && grep -lrE "$ende" src --include='*.cc' --include='*.h' |
      grep -vE '_test\.(cc|h)$|^src/base/output\.cc$' | sort | tr '\n' ' ' | sed 's/ $//')"
same "the cancel child and the doubled step are the only others" "2" \
  "$(cd "$quelle" && grep -hE "$ende" src/pg/conn.cc src/wanderung/wanderung.cc | wc -l)"
finish
