// A PostgreSQL connection under a deadline: the only code that speaks
// libpq. It knows nothing of settings or commands.
//
// One connection per command, opened under the command's `Lauf` and closed on every way out (the
// destructor closes, `Close` closes early). No pool, no retry, no transaction: every statement
// commits on its own. The run's deadline bounds connecting, every statement and the close; when
// it passes during a statement, the statement is cancelled on the server (the cancel request gets
// one second more, however the server answers it) and the caller gets the error "timeout expired".
//
// Statements take positional parameters only ($1, $2, ...), never values
// spliced into SQL text:
//
//   auto conn = pg::Conn::Open(options, Lauf(Deadline::In(15s)));
//   if (!conn) { ...conn.error().message()... }
//   auto n = conn->Exec("UPDATE app_user SET failed_logins = 0 WHERE username = $1",
//                       {pg::Param::Text(user)});                  // rows changed
//   int64_t id; std::string status;
//   Status e = conn->QueryRowInto("app_user",
//                                 "SELECT id, status FROM app_user WHERE username = $1",
//                                 {pg::Param::Text(user)}, id, status);  // no row: an error
//   if (!e.ok()) { ...e.message()... }
//   auto rows = conn->Query("SELECT id FROM server ORDER BY id", {});  // streamed
//   while (rows->Next()) { (void)rows->Row().Scan(id); }
//   if (!rows->Err().ok()) { ... }  // why the rows ended early, if they did
//
// Error texts are libpq's and the server's; a password or secret never
// appears in them, as long as it is passed as its own parameter.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lauf.h"

struct pg_conn;
struct pg_result;

namespace marlox::pg {

/// One positional parameter, sent in text form with its type left to the server.
class Param {
 public:
  static Param Int(std::int64_t v);
  static Param Text(std::string v);
  /// A PostgreSQL text array ("{"a","b"}"), every element quoted.
  static Param TextArray(const std::vector<std::string>& v);
  /// A point in time, sent with its UTC offset ("2026-12-18 10:00:00.000000+00").
  static Param Time(std::chrono::system_clock::time_point v);
  static Param Null();

  const std::optional<std::string>& value() const { return value_; }

 private:
  explicit Param(std::optional<std::string> v) : value_(std::move(v)) {}
  std::optional<std::string> value_;
};
using Params = std::vector<Param>;

struct ResultFree {
  void operator()(pg_result* r) const;
};
using ResultPtr = std::unique_ptr<pg_result, ResultFree>;

struct ConnFree {
  void operator()(pg_conn* c) const;
};
using ConnPtr = std::unique_ptr<pg_conn, ConnFree>;

/// The options of a connection: libpq's keyword/value pairs ("host",
/// "dbname", "sslmode", ...), in the order given.
using ConnOptions = std::vector<std::pair<std::string, std::string>>;

/// One row of a result. `Scan` reads the columns in order into int64_t,
/// std::string, bool, or std::optional of these (NULL → nullopt), into a
/// std::string_view that stays valid while the row does, or into a
/// std::vector<std::string> from a one-dimensional text array; a NULL into
/// a plain type, a text that is not of the kind, or a count other than the
/// number of columns is an error and leaves the remaining outputs unspecified.
class Row {
 public:
  Row(const pg_result* res, int row) : res_(res), row_(row) {}

  int Columns() const;
  bool IsNull(int col) const;
  [[nodiscard]] Expected<std::int64_t> Int(int col) const;
  [[nodiscard]] Expected<std::string> Text(int col) const;
  /// The text of a column without a copy; valid while the row's result lives.
  [[nodiscard]] Expected<std::string_view> View(int col) const;
  [[nodiscard]] Expected<bool> Bool(int col) const;
  /// The elements of a one-dimensional array in the server's text form
  /// ("{db,\"a b\"}"); an array with a NULL element is an error.
  [[nodiscard]] Expected<std::vector<std::string>> TextArray(int col) const;

  template <class... T>
  Status Scan(T&... out) const {
    if (static_cast<int>(sizeof...(T)) != Columns()) return columnCount(sizeof...(T));
    int col = 0;
    Status e;
    ((e = e.ok() ? scanOne(col++, out) : e), ...);
    return e;
  }

 private:
  Status columnCount(std::size_t wanted) const;
  Status scanOne(int col, std::int64_t& v) const;
  Status scanOne(int col, std::string& v) const;
  Status scanOne(int col, std::string_view& v) const;
  Status scanOne(int col, bool& v) const;
  Status scanOne(int col, std::vector<std::string>& v) const;
  template <class T>
  Status scanOne(int col, std::optional<T>& v) const {
    if (IsNull(col)) {
      v.reset();
      return Status::Ok();
    }
    T inner{};
    if (Status e = scanOne(col, inner); !e.ok()) return e;
    v = std::move(inner);
    return Status::Ok();
  }

  const pg_result* res_;
  int row_;
};

/// A whole result held in memory (for statements with few rows).
class Result {
 public:
  explicit Result(ResultPtr r) : res_(std::move(r)) {}
  int Rows() const;
  pg::Row Row(int i) const { return pg::Row(res_.get(), i); }
  /// `Scan` of the first row (the row `QueryRow` guarantees).
  template <class... T>
  Status Scan(T&... out) const {
    return Row(0).Scan(out...);
  }

 private:
  ResultPtr res_;
};

class Conn;

/// How opening a connection goes beyond what libpq's options say.
struct OpenRules {
  /// Prefer the kind of server that target_session_attrs names: a first
  /// pass over the hosts takes only that kind, a second pass any server.
  bool prefer = false;
  /// Opening as a whole (every host, every pass) ends after this long, never
  /// past the run's deadline; zero: no bound of its own.
  Clock::duration login_timeout{};
  /// libpq's PG* variables decide nothing: every option one of them could
  /// fill and the options leave open gets libpq's built-in default, and the
  /// variables of those that stay empty (libpq skips an empty value, so it
  /// cannot stand in for them) are removed from the process's environment
  /// before opening, with those libpq reads beyond its options (see
  /// `IsolateFromEnvironment`). Only PGPASSFILE stays: a password file
  /// supplies a password the options did not give, never a server.
  bool ignore_environment = false;
};

/// Rows streamed one at a time (libpq's single-row mode): memory stays flat
/// however many rows there are. Only one `Rows` may be open on a connection;
/// it must end (read to the end or destroyed) before the next statement, and
/// the `Conn` must neither move nor end while it is open.
class Rows {
 public:
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&&) = delete;
  ~Rows();

  /// Moves to the next row; false at the end or when reading failed.
  bool Next();
  /// The current row (valid after `Next` returned true).
  pg::Row Row() const { return pg::Row(cur_.get(), 0); }
  /// Why `Next` returned false early, if it did.
  const Status& Err() const { return err_; }

 private:
  friend class Conn;
  Rows(Conn* conn, ResultPtr first);
  Conn* conn_;
  ResultPtr cur_;
  bool first_pending_;
  bool done_ = false;
  Status err_;
};

/// An open connection. Every operation is bounded by the `Lauf` given at
/// `Open`. After a time-out or a broken connection, further statements fail.
class Conn {
 public:
  /// Connects with libpq's options (not expanded further) under `rules`.
  [[nodiscard]] static Expected<Conn> Open(const ConnOptions& options, const Lauf& lauf,
                                           const OpenRules& rules = {});

  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn();

  /// Runs a statement and returns the number of rows it changed.
  [[nodiscard]] Expected<std::int64_t> Exec(std::string_view sql, const Params& params);
  /// Runs a query and keeps its whole result.
  [[nodiscard]] Expected<Result> QueryAll(std::string_view sql, const Params& params);
  /// Runs a query for a row of `table` and returns its first row; no row is
  /// the error "keine passende Zeile in der Tabelle <table>".
  [[nodiscard]] Expected<Result> QueryRow(std::string_view table, std::string_view sql,
                                          const Params& params);
  /// Runs a query for a row of `table` and reads its first row into `out`
  /// (see `Row::Scan`): no row (as `QueryRow` words it), a failed statement
  /// or a failed scan is the error.
  template <class... T>
  Status QueryRowInto(std::string_view table, std::string_view sql, const Params& params,
                      T&... out) {
    Expected<Result> row = QueryRow(table, sql, params);
    if (!row) return row.error();
    return row->Scan(out...);
  }
  /// Runs a query whose rows are read one by one. An error before the first
  /// row is returned here; a later one ends `Rows::Next`.
  [[nodiscard]] Expected<Rows> Query(std::string_view sql, const Params& params);

  /// Closes the connection (also done by the destructor).
  void Close();

 private:
  friend class Rows;
  Conn(ConnPtr c, const Lauf& lauf) : conn_(std::move(c)), lauf_(lauf) {}
  Status send(std::string_view sql, const Params& params, bool single_row);
  /// The next result of the running statement, nullptr (ResultPtr empty) at its end.
  [[nodiscard]] Expected<ResultPtr> next();
  /// Reads results until the statement's end: the last one, or the first error.
  [[nodiscard]] Expected<ResultPtr> finish();
  /// Reads and drops what is left of the running statement.
  Status drain();
  /// Cancels the running statement on the server and marks the connection unusable.
  Error timedOut();
  Error connError() const;

  ConnPtr conn_;
  Lauf lauf_;
  /// Why the connection can take no further statement (a time-out, a broken link).
  std::optional<Error> broken_;
};

/// The message of a failed result, one line: "ERROR: <text> (SQLSTATE <code>)".
std::string ResultError(const pg_result* r);

/// The options a connection string sets (URI or key=value form), in libpq's
/// order of keywords, empty values left out. A parse error is libpq's
/// message, one line.
[[nodiscard]] Expected<ConnOptions> ParseConninfo(std::string_view conninfo);

/// One of libpq's connection keywords, as its table of defaults lists it.
struct Keyword {
  std::string name;
  /// libpq marks it secret (shown as "*": password, sslpassword, ...).
  bool secret = false;
  /// The PG* variable that fills it when a connection leaves it open, or "".
  std::string envvar;
  /// libpq's built-in default, or "" when it has none (or an empty one).
  std::string compiled;
};

/// libpq's connection keywords, in its order.
std::vector<Keyword> Keywords();

}  // namespace marlox::pg
