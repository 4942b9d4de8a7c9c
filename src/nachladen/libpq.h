// The functions of the PostgreSQL client library that the database
// connection calls, loaded from "libpq.so.5" on first use (see nachladen.h).
#pragma once

#include <libpq-fe.h>

#include "base/error.h"

namespace marlox::nachladen {

// One entry per line, in the order of the table.
// clang-format off
#define MARLOX_LIBPQ_FUNKTIONEN(X)  \
  X(PQconninfoParse)                \
  X(PQconndefaults)                 \
  X(PQconninfoFree)                 \
  X(PQfreemem)                      \
  X(PQconnectStartParams)           \
  X(PQconnectPoll)                  \
  X(PQfinish)                       \
  X(PQstatus)                       \
  X(PQtransactionStatus)            \
  X(PQerrorMessage)                 \
  X(PQsocket)                       \
  X(PQsetnonblocking)               \
  X(PQsetSingleRowMode)             \
  X(PQsetNoticeProcessor)           \
  X(PQsendQueryParams)              \
  X(PQconsumeInput)                 \
  X(PQisBusy)                       \
  X(PQflush)                        \
  X(PQgetResult)                    \
  X(PQgetCancel)                    \
  X(PQfreeCancel)                   \
  X(PQcancel)                       \
  X(PQresultStatus)                 \
  X(PQresStatus)                    \
  X(PQresultErrorMessage)           \
  X(PQresultErrorField)             \
  X(PQntuples)                      \
  X(PQnfields)                      \
  X(PQgetvalue)                     \
  X(PQgetlength)                    \
  X(PQgetisnull)                    \
  X(PQcmdTuples)                    \
  X(PQclear)                        \
  X(PQhost)                         \
  X(PQport)
// clang-format on

/// One member per function, typed from the library's own declaration.
struct Libpq {
#define MARLOX_GLIED(name) decltype(&::name) name;
  MARLOX_LIBPQ_FUNKTIONEN(MARLOX_GLIED)
#undef MARLOX_GLIED
};

/// The client library, loaded on the first call; the error says why it
/// cannot be used ("libpq.so.5 ließ sich nicht laden: ...").
[[nodiscard]] Expected<const Libpq*> LibpqLaden();

/// The table, for code that runs only after `LibpqLaden` succeeded (every
/// connection and every parse of connection options begins there).
const Libpq& Pq();

}  // namespace marlox::nachladen
