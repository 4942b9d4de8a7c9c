// An open connection at work: statements sent with their parameters and
// their results read under the context's deadline (the socket waited on
// with poll, the statement cancelled on the server when the deadline passes
// or a signal comes), rows streamed one at a time, and the close. Opening
// a connection is open.cc's.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "nachladen/libpq.h"
#include "pg/intern.h"
#include "pg/pg.h"

namespace marlox::pg {

using nachladen::Pq;

namespace {

// How long a cancel request may take once the deadline has passed. A server
// that still answers takes it within a few round trips.
constexpr auto kCancelGrace = std::chrono::seconds(1);

// libpq's cancel opens a connection of its own and then waits, without any
// time limit, until the server has taken the request: a server or a link that
// stopped answering would hold the command far past its deadline. So the
// request is made by a child process, which is given `kCancelGrace` and then
// ended. The child leaves through _exit: the parent's buffered output and its
// connection are the parent's alone.
void cancelBounded(PGcancel* c) {
  const pid_t pid = ::fork();
  if (pid < 0) return;  // no cancel then; closing the connection still ends the session
  if (pid == 0) {
    char buf[256];
    ::_exit(Pq().PQcancel(c, buf, sizeof buf) == 1 ? 0 : 1);
  }
  const auto end = std::chrono::steady_clock::now() + kCancelGrace;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= end) break;
    ::usleep(2000);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// --- streamed rows

Rows::Rows(Conn* conn, ResultPtr first)
    : conn_(conn),
      cur_(std::move(first)),
      first_pending_(cur_ != nullptr),
      done_(cur_ == nullptr) {}

Rows::Rows(Rows&& o) noexcept
    : conn_(o.conn_),
      cur_(std::move(o.cur_)),
      first_pending_(o.first_pending_),
      done_(o.done_),
      err_(std::move(o.err_)) {
  o.done_ = true;
}

Rows::~Rows() {
  // The statement's remaining results must be read before the next one can run.
  if (!done_ && !conn_->broken_) (void)conn_->drain();
}

bool Rows::Next() {
  if (done_) return false;
  if (first_pending_) {
    first_pending_ = false;
    return true;
  }
  auto r = conn_->next();
  if (!r) {
    err_ = r.error();
    cur_.reset();
    done_ = true;
    return false;
  }
  cur_ = std::move(*r);
  if (cur_ && Pq().PQresultStatus(cur_.get()) == PGRES_SINGLE_TUPLE) return true;
  if (cur_ && Pq().PQresultStatus(cur_.get()) != PGRES_TUPLES_OK)
    err_ = Error(ResultError(cur_.get()));
  cur_.reset();
  done_ = true;
  if (Status e = conn_->drain(); !e.ok() && err_.ok()) err_ = e;
  return false;
}

// --- the connection

Conn::~Conn() { Close(); }

void Conn::Close() {
  // The socket is non-blocking, so the goodbye message cannot hold the close up.
  conn_.reset();
  if (!broken_) broken_ = Error("connection is closed");
}

Error Conn::connError() const {
  std::string m = conn_ != nullptr ? Trimmed(Pq().PQerrorMessage(conn_.get())) : "";
  return Error(m.empty() ? "connection is closed" : m);
}

Wait WaitSocket(int fd, short events, std::optional<Clock::time_point> end, const Lauf& lauf,
                short* revents) {
  if (fd < 0) return Wait::kFailed;
  pollfd p{fd, events, 0};
  while (true) {
    if (lauf.Ended() != Lauf::Ende::kNone) return Wait::kExpired;
    int ms = lauf.deadline().PollTimeoutMs();
    if (ms < 0 || ms > 200) ms = 200;
    if (end) {
      const auto now = Clock::now();
      if (now >= *end) return Wait::kExpired;
      ms = static_cast<int>(std::min<long long>(
          ms, std::chrono::ceil<std::chrono::milliseconds>(*end - now).count()));
    }
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) return Wait::kFailed;
    if (n > 0) {
      if (revents != nullptr) *revents = p.revents;
      return Wait::kReady;
    }
  }
}

Error Conn::timedOut() {
  const bool cancelled = lauf_.Ended() == Lauf::Ende::kCancelled;
  if (conn_ != nullptr && Pq().PQtransactionStatus(conn_.get()) == PQTRANS_ACTIVE) {
    // Without this the server would go on with the statement (a query waiting
    // for a lock never notices that its client left).
    if (PGcancel* c = Pq().PQgetCancel(conn_.get())) {
      cancelBounded(c);
      Pq().PQfreeCancel(c);
    }
  }
  broken_ = Error(cancelled ? kCancelled : kTimeout);
  return *broken_;
}

Status Conn::send(std::string_view sql, const Params& params, bool single_row) {
  if (broken_) return *broken_;
  if (conn_ == nullptr) return Error("connection is closed");
  std::vector<const char*> vals;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& v = params[i].value();
    // libpq takes text parameters as C strings: a NUL would cut the value short.
    if (v && v->find('\0') != std::string::npos) {
      return Error("Parameter $" + std::to_string(i + 1) + " enthält ein NUL-Zeichen");
    }
    vals.push_back(v ? v->c_str() : nullptr);
  }
  const std::string q(sql);
  if (Pq().PQsendQueryParams(conn_.get(), q.c_str(), static_cast<int>(vals.size()), nullptr,
                             vals.data(), nullptr, nullptr, 0) == 0) {
    return connError();
  }
  if (single_row) Pq().PQsetSingleRowMode(conn_.get());
  while (true) {
    const int f = Pq().PQflush(conn_.get());
    if (f == 0) return Status::Ok();
    if (f < 0) return connError();
    short rev = 0;
    const auto w =
        WaitSocket(Pq().PQsocket(conn_.get()), POLLIN | POLLOUT, std::nullopt, lauf_, &rev);
    if (w == Wait::kExpired) return timedOut();
    if (w == Wait::kFailed) return connError();
    if ((rev & POLLIN) != 0 && Pq().PQconsumeInput(conn_.get()) == 0) return connError();
  }
}

[[nodiscard]] Expected<ResultPtr> Conn::next() {
  if (conn_ == nullptr) return Fail("connection is closed");
  while (Pq().PQisBusy(conn_.get()) != 0) {
    const auto w = WaitSocket(Pq().PQsocket(conn_.get()), POLLIN, std::nullopt, lauf_);
    if (w == Wait::kExpired) return Fail(timedOut());
    if (w == Wait::kFailed || Pq().PQconsumeInput(conn_.get()) == 0) {
      // libpq's words for the lost link go out once; later statements only
      // learn that the connection is gone.
      broken_ = Error("connection is closed");
      return Fail(connError());
    }
  }
  return ResultPtr(Pq().PQgetResult(conn_.get()));
}

[[nodiscard]] Expected<ResultPtr> Conn::finish() {
  ResultPtr last;
  std::optional<Error> failed;
  while (true) {
    auto r = next();
    // A link that breaks after the server refused the statement adds only
    // libpq's account of the loss (with the refusal's CONTEXT lines once
    // more); the refusal is what the caller needs to know.
    if (!r) return Fail(failed ? *failed : r.error());
    if (!*r) break;
    const auto st = Pq().PQresultStatus(r->get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_SINGLE_TUPLE && !failed) {
      failed = Error(ResultError(r->get()));
    }
    last = std::move(*r);
  }
  if (failed) return Fail(*failed);
  if (!last) return Fail("no result from the server");
  return last;
}

Status Conn::drain() {
  while (true) {
    auto r = next();
    if (!r) return r.error();
    if (!*r) return Status::Ok();
  }
}

[[nodiscard]] Expected<std::int64_t> Conn::Exec(std::string_view sql, const Params& params) {
  if (Status e = send(sql, params, false); !e.ok()) return Fail(e.error());
  auto r = finish();
  if (!r) return std::unexpected(r.error());
  const char* n = Pq().PQcmdTuples(r->get());
  std::int64_t count = 0;
  if (n != nullptr && *n != '\0') std::from_chars(n, n + std::char_traits<char>::length(n), count);
  return count;
}

[[nodiscard]] Expected<Result> Conn::QueryAll(std::string_view sql, const Params& params) {
  if (Status e = send(sql, params, false); !e.ok()) return Fail(e.error());
  auto r = finish();
  if (!r) return std::unexpected(r.error());
  return Result(std::move(*r));
}

[[nodiscard]] Expected<Result> Conn::QueryRow(std::string_view table, std::string_view sql,
                                              const Params& params) {
  auto r = QueryAll(sql, params);
  // The tool's own words, for the operator: which record is missing.
  if (r && r->Rows() == 0) return Fail("keine passende Zeile in der Tabelle " + std::string(table));
  return r;
}

[[nodiscard]] Expected<Rows> Conn::Query(std::string_view sql, const Params& params) {
  if (Status e = send(sql, params, true); !e.ok()) return Fail(e.error());
  auto first = next();
  if (!first) return std::unexpected(first.error());
  if (!*first) return Rows(this, nullptr);
  switch (Pq().PQresultStatus(first->get())) {
    case PGRES_SINGLE_TUPLE:
      return Rows(this, std::move(*first));
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
      if (Status e = drain(); !e.ok()) return Fail(e.error());
      return Rows(this, nullptr);
    default: {
      Error e(ResultError(first->get()));
      (void)drain();
      return Fail(e);
    }
  }
}

}  // namespace marlox::pg
