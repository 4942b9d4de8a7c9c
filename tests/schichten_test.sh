#!/usr/bin/env bash
# The layers hold: the shipped program and every test binary call libpq and
# libcrypto only through the loaded tables (none of them defines a function
# of either library's, which would take over the library's own calls); the
# command line includes neither library's headers; the Control Plane
# operations print nothing.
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
same "no Control Plane operation writes to standard output or error" "" \
  "$(grep -lE 'base/output\.h|std::(cout|cerr)|printf|::write\(' "$quelle"/src/zentrale/*.cc \
      "$quelle"/src/zentrale/*.h | grep -v '_test\.cc$' || true)"
finish
