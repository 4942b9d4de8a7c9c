// The client library of the Control Plane database, loaded when a command
// first needs it instead of when the program starts.
//
// Only the control-plane commands speak to PostgreSQL; the node commands
// (`wanderung`, `logs`, run by a timer on every node) and the version answer
// would otherwise pay for mapping and relocating the client library and its
// two dozen dependencies at every start. These definitions stand in for the
// library's own functions: the first call loads "libpq.so.5" and every call
// goes on to the library's function of the same name. Where the library is
// missing, parsing a connection string fails with a message that says so, and
// that is where every connection begins.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nachladen/nachladen.h"

namespace {
constexpr const char* kBibliothek = "libpq.so.5";
}  // namespace

// The library's function, looked up once per function.
#define MARLOX_PQ(name)                                                                     \
  ([] {                                                                                     \
    static const auto f = marlox::nachladen::Funktion(&::name, kBibliothek, #name);         \
    return f;                                                                               \
  }())

extern "C" {

PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  const marlox::nachladen::Bibliothek& b = marlox::nachladen::Laden(kBibliothek);
  if (b.handle == nullptr) {
    if (errmsg != nullptr) {
      const std::string text =
          std::string(kBibliothek) + " ließ sich nicht laden: " + b.fehler + "\n";
      *errmsg = strdup(text.c_str());
    }
    return nullptr;
  }
  return MARLOX_PQ(PQconninfoParse)(conninfo, errmsg);
}

void PQfreemem(void* ptr) {
  if (marlox::nachladen::Laden(kBibliothek).handle == nullptr) {
    std::free(ptr);  // only the parser's message above can reach here
    return;
  }
  MARLOX_PQ(PQfreemem)(ptr);
}

void PQconninfoFree(PQconninfoOption* o) { MARLOX_PQ(PQconninfoFree)(o); }
PGconn* PQconnectStartParams(const char* const* k, const char* const* v, int expand) {
  return MARLOX_PQ(PQconnectStartParams)(k, v, expand);
}
PostgresPollingStatusType PQconnectPoll(PGconn* c) { return MARLOX_PQ(PQconnectPoll)(c); }
void PQfinish(PGconn* c) { MARLOX_PQ(PQfinish)(c); }
ConnStatusType PQstatus(const PGconn* c) { return MARLOX_PQ(PQstatus)(c); }
PGTransactionStatusType PQtransactionStatus(const PGconn* c) {
  return MARLOX_PQ(PQtransactionStatus)(c);
}
char* PQerrorMessage(const PGconn* c) { return MARLOX_PQ(PQerrorMessage)(c); }
int PQsocket(const PGconn* c) { return MARLOX_PQ(PQsocket)(c); }
int PQsetnonblocking(PGconn* c, int arg) { return MARLOX_PQ(PQsetnonblocking)(c, arg); }
int PQsetSingleRowMode(PGconn* c) { return MARLOX_PQ(PQsetSingleRowMode)(c); }
PQnoticeProcessor PQsetNoticeProcessor(PGconn* c, PQnoticeProcessor p, void* arg) {
  return MARLOX_PQ(PQsetNoticeProcessor)(c, p, arg);
}
int PQsendQueryParams(PGconn* c, const char* command, int n, const Oid* types,
                      const char* const* values, const int* lengths, const int* formats,
                      int result_format) {
  return MARLOX_PQ(PQsendQueryParams)(c, command, n, types, values, lengths, formats,
                                      result_format);
}
int PQconsumeInput(PGconn* c) { return MARLOX_PQ(PQconsumeInput)(c); }
int PQisBusy(PGconn* c) { return MARLOX_PQ(PQisBusy)(c); }
int PQflush(PGconn* c) { return MARLOX_PQ(PQflush)(c); }
PGresult* PQgetResult(PGconn* c) { return MARLOX_PQ(PQgetResult)(c); }
PGcancel* PQgetCancel(PGconn* c) { return MARLOX_PQ(PQgetCancel)(c); }
void PQfreeCancel(PGcancel* c) { MARLOX_PQ(PQfreeCancel)(c); }
int PQcancel(PGcancel* c, char* errbuf, int size) { return MARLOX_PQ(PQcancel)(c, errbuf, size); }
ExecStatusType PQresultStatus(const PGresult* r) { return MARLOX_PQ(PQresultStatus)(r); }
char* PQresStatus(ExecStatusType s) { return MARLOX_PQ(PQresStatus)(s); }
char* PQresultErrorMessage(const PGresult* r) { return MARLOX_PQ(PQresultErrorMessage)(r); }
char* PQresultErrorField(const PGresult* r, int code) {
  return MARLOX_PQ(PQresultErrorField)(r, code);
}
int PQntuples(const PGresult* r) { return MARLOX_PQ(PQntuples)(r); }
int PQnfields(const PGresult* r) { return MARLOX_PQ(PQnfields)(r); }
char* PQgetvalue(const PGresult* r, int row, int col) { return MARLOX_PQ(PQgetvalue)(r, row, col); }
int PQgetlength(const PGresult* r, int row, int col) { return MARLOX_PQ(PQgetlength)(r, row, col); }
int PQgetisnull(const PGresult* r, int row, int col) { return MARLOX_PQ(PQgetisnull)(r, row, col); }
char* PQcmdTuples(PGresult* r) { return MARLOX_PQ(PQcmdTuples)(r); }
void PQclear(PGresult* r) { MARLOX_PQ(PQclear)(r); }

}  // extern "C"
