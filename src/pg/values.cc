// Statement parameters in the text form the server reads, and the values
// of results read back.
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/text.h"
#include "nachladen/libpq.h"
#include "pg/intern.h"
#include "pg/pg.h"

namespace marlox::pg {

using nachladen::Pq;

// Converts values to and from the text form the server exchanges, and words the errors of failed
// results. Reading takes one path: a scanOne overload, picked by the target's type, calls a typed
// reader, and that goes through View, where NULL is refused. Failed conversions come back as
// values whose message names the column, counted from one. Views point into memory the libpq
// result owns, so they end with PQclear.
std::string Trimmed(const char* msg) {
  std::string_view s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

// --- arrays in the server's text form

namespace {

/// Characters the server's array output quotes an element for.
bool arraySpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Reads one-dimensional arrays; nullopt means malformed or nested input. An unquoted NULL comes
// back as the text "NULL" with had_null set, so callers must look at the flag before they use the
// elements.
std::optional<std::vector<std::string>> ParseTextArray(std::string_view s, bool& had_null) {
  had_null = false;
  // Arrays whose lower bound is not 1 carry their bounds in front: in "[0:1]={a,b}" the match is
  // at 4, and dropping 6 characters leaves "{a,b}".
  if (!s.empty() && s.front() == '[') {
    const auto eq = s.find("]={");
    if (eq == s.npos) return std::nullopt;
    s.remove_prefix(eq + 2);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t i = 0;
  while (true) {
    std::string e;
    if (i < s.size() && s[i] == '"') {
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        if (s[i] == '\\' && ++i >= s.size()) return std::nullopt;
        e += s[i];
      }
      ++i;
    } else {
      const std::size_t end = std::min(s.find(',', i), s.size());
      e = s.substr(i, end - i);
      i = end;
      // The server quotes elements that are empty or hold such characters, so bare ones mean
      // broken or nested input: "{a,}" fails on its empty second element, "{{a},{b}}" on the
      // brace.
      if (e.empty() || e.find_first_of("{}\"\\") != e.npos ||
          std::any_of(e.begin(), e.end(), arraySpace)) {
        return std::nullopt;
      }
      if (e == "NULL") had_null = true;
    }
    out.push_back(std::move(e));
    if (i == s.size()) return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

// --- parameters

Param Param::Int(std::int64_t v) { return Param(std::to_string(v)); }
Param Param::Text(std::string v) { return Param(std::move(v)); }
Param Param::Null() { return Param(std::nullopt); }

// Quotes every element, so empty strings, commas and the word NULL need no special case. The
// elements a,b and c"d become {"a,b","c\"d"}, and an empty vector becomes {}.
Param Param::TextArray(const std::vector<std::string>& v) {
  std::string lit = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) lit += ',';
    lit += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') lit += '\\';
      lit += c;
    }
    lit += '"';
  }
  lit += '}';
  return Param(std::move(lit));
}

Param Param::Time(std::chrono::system_clock::time_point v) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(v);
  // Rounds down, not toward zero, for times before 1970: half a second before the epoch gives
  // 1969-12-31 and 23:59:59.500000 instead of a negative time of day.
  const auto day = floor<days>(us);
  const year_month_day ymd(day);
  const hh_mm_ss hms(us - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld.%06ld+00",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()),
                static_cast<long>(hms.subseconds().count()));
  return Param(std::string(buf));
}

// --- results

void ResultFree::operator()(pg_result* r) const { Pq().PQclear(r); }

std::string ResultError(const pg_result* r) {
  const char* severity = Pq().PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = Pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = Pq().PQresultErrorField(r, PG_DIAG_SQLSTATE);
  // Errors that libpq raises itself may lack these fields; then the whole message stands in, or
  // the status name when that is empty too.
  if (severity == nullptr || primary == nullptr) {
    std::string m = Trimmed(Pq().PQresultErrorMessage(r));
    return m.empty() ? std::string(Pq().PQresStatus(Pq().PQresultStatus(r))) : m;
  }
  std::string m = std::string(severity) + ": " + primary;
  if (state != nullptr) m += std::string(" (SQLSTATE ") + state + ")";
  return m;
}

int Row::Columns() const { return Pq().PQnfields(res_); }
bool Row::IsNull(int col) const { return Pq().PQgetisnull(res_, row_, col) != 0; }

// Makes no comparison itself and returns the error in every case, so it is for callers that have
// already found a mismatch.
Status Row::columnCount(std::size_t wanted) const {
  return Error("Ergebnis hat " + std::to_string(Columns()) + " Spalten, gelesen werden " +
               std::to_string(wanted));
}

[[nodiscard]] Expected<std::string_view> Row::View(int col) const {
  // Must come first: PQgetvalue gives an empty string for NULL too, which would pass as empty
  // text.
  if (IsNull(col)) return Fail("Spalte " + std::to_string(col + 1) + " ist NULL");
  return std::string_view(Pq().PQgetvalue(res_, row_, col),
                          static_cast<std::size_t>(Pq().PQgetlength(res_, row_, col)));
}

[[nodiscard]] Expected<std::string> Row::Text(int col) const {
  auto v = View(col);
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

[[nodiscard]] Expected<std::int64_t> Row::Int(int col) const {
  auto t = View(col);
  if (!t) return std::unexpected(t.error());
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  // Both checks are needed: from_chars stops at the first foreign character without an error, so
  // "12x" yields 12 with `end` short of the text. A value beyond 64 bits sets `ec`.
  if (ec != std::errc() || end != t->data() + t->size()) {
    return Fail("Spalte " + std::to_string(col + 1) + " ist keine ganze Zahl: " + text::Quote(*t));
  }
  return v;
}

[[nodiscard]] Expected<bool> Row::Bool(int col) const {
  auto t = View(col);
  if (!t) return std::unexpected(t.error());
  if (*t == "t") return true;
  if (*t == "f") return false;
  return Fail("Spalte " + std::to_string(col + 1) + " ist kein Wahrheitswert: " + text::Quote(*t));
}

// Like the other overloads, leaves the target untouched when the read fails.
Status Row::scanOne(int col, std::int64_t& v) const {
  auto r = Int(col);
  if (!r) return r.error();
  v = *r;
  return Status::Ok();
}

Status Row::scanOne(int col, std::string& v) const {
  auto r = Text(col);
  if (!r) return r.error();
  v = std::move(*r);
  return Status::Ok();
}

Status Row::scanOne(int col, std::string_view& v) const {
  auto r = View(col);
  if (!r) return r.error();
  v = *r;
  return Status::Ok();
}

Status Row::scanOne(int col, bool& v) const {
  auto r = Bool(col);
  if (!r) return r.error();
  v = *r;
  return Status::Ok();
}

[[nodiscard]] Expected<std::vector<std::string>> Row::TextArray(int col) const {
  auto t = View(col);
  if (!t) return std::unexpected(t.error());
  bool had_null = false;
  auto v = ParseTextArray(*t, had_null);
  if (!v) return Fail("Spalte " + std::to_string(col + 1) + " ist keine Liste: " + text::Quote(*t));
  // Refused because a vector of strings cannot tell this null from the text "NULL".
  if (had_null) return Fail("Spalte " + std::to_string(col + 1) + " enthält ein NULL-Element");
  return std::move(*v);
}

Status Row::scanOne(int col, std::vector<std::string>& v) const {
  auto r = TextArray(col);
  if (!r) return r.error();
  v = std::move(*r);
  return Status::Ok();
}

int Result::Rows() const { return Pq().PQntuples(res_.get()); }

}  // namespace marlox::pg
