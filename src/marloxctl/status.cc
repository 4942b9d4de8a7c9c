// "status": nodes with their roll-out state, subscriptions with their node
// and number of vhosts, domains grouped with their subdomains. Read only;
// rows are streamed, so the report's memory does not grow with the platform.
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "base/output.h"
#include "base/text.h"
#include "marloxctl/db.h"
#include "marloxctl/handlers.h"

namespace marlox::cli {
namespace {

constexpr char kNodes[] =
    "SELECT id, hostname, status, coalesce(agent_version,'-'), applied_generation, "
    "desired_generation FROM server ORDER BY id";
constexpr char kSubscriptions[] =
    "SELECT s.id, s.name, s.unix_user, coalesce(sv.hostname,'-'), s.suspended, "
    "(SELECT count(*) FROM vhost v WHERE v.subscription_id = s.id) FROM subscription s "
    "LEFT JOIN server sv ON sv.id = s.server_id ORDER BY s.id";
constexpr char kDomains[] =
    "SELECT id, hostname, runtime, vhost_mode, enabled, CASE WHEN parent_id IS NULL THEN "
    "'Domain' ELSE 'Subdomain' END FROM vhost ORDER BY coalesce(parent_id, id), id";

// Appends `s` padded to `width` characters (%-Ns), then the column gap.
void col(std::string& line, std::string_view s, std::size_t width) {
  line.append(s);
  // Most values are plain ASCII; only others need counting by characters.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  const std::size_t w = ascii ? s.size() : text::Width(s);
  if (w < width) line.append(width - w, ' ');
  line += ' ';
}

void col(std::string& line, std::int64_t n, std::size_t width) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  col(line, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), width);
}

void zahl(std::string& line, std::int64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  line.append(buf, res.ptr);
}

bool nodeZeile(const db::Row& row, std::string& line) {
  std::int64_t id, applied, desired;
  std::string_view host, status, agent;
  if (!row.Scan(id, host, status, agent, applied, desired).ok()) return false;
  line += "  ";
  col(line, id, 4);
  col(line, host, 32);
  col(line, status, 9);
  col(line, agent, 12);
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

bool subscriptionZeile(const db::Row& row, std::string& line) {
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

bool domainZeile(const db::Row& row, std::string& line) {
  std::int64_t id;
  std::string_view host, runtime, mode, kind;
  bool enabled;
  if (!row.Scan(id, host, runtime, mode, enabled, kind).ok()) return false;
  line += "  ";
  col(line, id, 4);
  col(line, kind, 9);
  col(line, host, 36);
  col(line, runtime, 8);
  col(line, mode, 14);
  line += enabled ? "aktiv\n" : "deaktiviert\n";
  return true;
}

// One section: false when its statement failed (the message is written).
// Rows that cannot be read are left out. An error part-way through the rows
// (the session ended by the server, the deadline) ends the section with its
// message and clears `vollstaendig`: the report goes on with the next
// statement, but a shortened list must not pass for the whole one.
bool abschnitt(db::Conn& conn, const char* sql, bool (*zeile)(const db::Row&, std::string&),
               bool& vollstaendig) {
  auto rows = conn.Query(sql, {});
  if (!rows) {
    out::PrintErr(rows.error().message() + "\n");
    return false;
  }
  std::string line;
  while (rows->Next()) {
    line.clear();
    if (zeile(rows->Row(), line)) out::Print(line);
  }
  if (const Status& e = rows->Fehler(); !e.ok()) {
    out::PrintErr(e.message() + "\n");
    vollstaendig = false;
  }
  return true;
}

}  // namespace

int statusCmd() {
  auto conn = Befehlsverbindung();
  if (!conn) return 1;
  bool vollstaendig = true;
  out::Print("Nodes\n");
  if (!abschnitt(*conn, kNodes, nodeZeile, vollstaendig)) return 1;
  out::Print("\nSubscriptions\n");
  if (!abschnitt(*conn, kSubscriptions, subscriptionZeile, vollstaendig)) return 1;
  out::Print("\nDomains\n");
  if (!abschnitt(*conn, kDomains, domainZeile, vollstaendig)) return 1;
  conn->Close();
  return vollstaendig ? 0 : 1;
}

}  // namespace marlox::cli
