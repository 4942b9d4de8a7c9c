/*
 * Writes the status report as a text table in three sections, each a heading followed by the rows
 * of one SQL statement. `StatusLesen` pairs each heading with a statement and a row formatter;
 * `abschnitt` passes both to `detail::AbschnittLesen`, which runs the formatter on each row and
 * hands the finished line on to `ausgabe`. Statement and formatter are coupled by position, so a
 * changed select list needs the same change in the formatter's `Scan` call. A failed statement
 * ends the report, while rows that break off only change the result the sections share.
 */
#include "zentrale/status.h"

#include <charconv>
#include <string>

#include "base/text.h"
#include "zentrale/status_intern.h"

namespace marlox::zentrale {
namespace {

constexpr char kNodes[] =
    "SELECT id, hostname, status, coalesce(agent_version,'-'), applied_generation, "
    "desired_generation FROM server ORDER BY id";
constexpr char kSubscriptions[] =
    "SELECT s.id, s.name, s.unix_user, coalesce(sv.hostname,'-'), s.suspended, "
    "(SELECT count(*) FROM vhost v WHERE v.subscription_id = s.id) FROM subscription s "
    "LEFT JOIN server sv ON sv.id = s.server_id ORDER BY s.id";
// The first sort key puts a subdomain in its parent's group: domains 5 and 6 with subdomain 7
// under 5 sort as (5,5), (5,7), (6,6).
constexpr char kDomains[] =
    "SELECT id, hostname, runtime, vhost_mode, enabled, CASE WHEN parent_id IS NULL THEN "
    "'Domain' ELSE 'Subdomain' END FROM vhost ORDER BY coalesce(parent_id, id), id";

// Appends `s` padded to `width` characters (%-Ns), then the column gap.
void col(std::string& line, std::string_view s, std::size_t width) {
  text::AppendPadded(line, s, width);
  line += ' ';
}

void col(std::string& line, std::int64_t n, std::size_t width) {
  // The longest value, -9223372036854775808, takes 20 characters, so `to_chars` cannot run out of
  // room and `res.ec` needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  col(line, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), width);
}

void zahl(std::string& line, std::int64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  line.append(buf, res.ptr);
}

bool nodeZeile(const pg::Row& row, std::string& line) {
  std::int64_t id, applied, desired;
  std::string_view host, status, agent;
  if (!row.Scan(id, host, status, agent, applied, desired).ok()) return false;
  line += "  ";
  col(line, id, 4);
  col(line, host, 32);
  col(line, status, 9);
  col(line, agent, 12);
  // Generations 3 applied and 5 desired give "Rollout ausstehend (3/5)"; equal ones give
  // "synchron".
  if (applied == desired) {
    line += "synchron";
  } else {
    line += "Rollout ausstehend (";
    zahl(line, applied);
    line += '/';
    zahl(line, desired);
    line += ')';
  }
  line += '\n';
  return true;
}

bool subscriptionZeile(const pg::Row& row, std::string& line) {
  std::int64_t id, vhosts;
  std::string_view name, user, node;
  bool suspended;
  if (!row.Scan(id, name, user, node, suspended, vhosts).ok()) return false;
  line += "  ";
  col(line, id, 4);
  col(line, name, 24);
  col(line, user, 10);
  col(line, node, 32);
  col(line, suspended ? "gesperrt" : "aktiv", 9);
  zahl(line, vhosts);
  line += " Vhost(s)\n";
  return true;
}

bool domainZeile(const pg::Row& row, std::string& line) {
  std::int64_t id;
  std::string_view host, runtime, mode, kind;
  bool enabled;
  if (!row.Scan(id, host, runtime, mode, enabled, kind).ok()) return false;
  line += "  ";
  col(line, id, 4);
  // "Subdomain" fills the 9 characters exactly; the gap after it comes from the space `col` adds.
  col(line, kind, 9);
  col(line, host, 36);
  col(line, runtime, 8);
  col(line, mode, 14);
  line += enabled ? "aktiv\n" : "deaktiviert\n";
  return true;
}

// One section: rows that cannot be read are left out. An error part-way
// through the rows (the session ended by the server, the deadline) ends the
// section and marks the report `kLueckenhaft`: the report goes on with the
// next statement, but a shortened list must not pass for the whole one.
[[nodiscard]] Status abschnitt(pg::Conn& conn, const char* sql, detail::Zeilentext zeile,
                               Statusausgabe& ausgabe, Bericht& bericht) {
  std::optional<Error> abbruch;
  Status s = detail::AbschnittLesen(
      conn, sql, zeile, [&](const std::string& line) { ausgabe.Zeile(line); }, abbruch);
  if (!s.ok()) return s;
  if (abbruch) {
    ausgabe.Abgebrochen(*abbruch);
    // Set here and never reset, so a gap in the first section still shows in the result when the
    // later ones are whole.
    bericht = Bericht::kLueckenhaft;
  }
  return Status::Ok();
}

}  // namespace

Expected<Bericht> StatusLesen(pg::Conn& conn, Statusausgabe& ausgabe) {
  Bericht bericht = Bericht::kVollstaendig;
  const struct {
    const char* ueberschrift;
    const char* sql;
    detail::Zeilentext zeile;
  } abschnitte[] = {{"Nodes\n", kNodes, nodeZeile},
                    {"\nSubscriptions\n", kSubscriptions, subscriptionZeile},
                    {"\nDomains\n", kDomains, domainZeile}};
  for (const auto& a : abschnitte) {
    ausgabe.Zeile(a.ueberschrift);
    // The heading is already out when its statement fails, so the output then ends with a heading
    // that has no rows.
    if (Status e = abschnitt(conn, a.sql, a.zeile, ausgabe, bericht); !e.ok()) {
      return Fail(e.error());
    }
  }
  return bericht;
}

}  // namespace marlox::zentrale
