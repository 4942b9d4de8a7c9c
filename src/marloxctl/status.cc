// "status": nodes with their roll-out state, subscriptions with their node
// and number of vhosts, domains grouped with their subdomains. Read only;
// rows are streamed, so the report's memory does not grow with the platform.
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

std::string col(std::string_view s, std::size_t width) { return text::PadRight(s, width) + " "; }
std::string col(std::int64_t n, std::size_t width) { return col(std::to_string(n), width); }

std::optional<std::string> nodeZeile(const db::Row& row) {
  std::int64_t id, applied, desired;
  std::string host, status, agent;
  if (row.Scan(id, host, status, agent, applied, desired)) return std::nullopt;
  const std::string rollout =
      applied == desired
          ? "synchron"
          : "Rollout ausstehend (" + std::to_string(applied) + "/" + std::to_string(desired) + ")";
  return "  " + col(id, 4) + col(host, 32) + col(status, 9) + col(agent, 12) + rollout + "\n";
}

std::optional<std::string> subscriptionZeile(const db::Row& row) {
  std::int64_t id, vhosts;
  std::string name, user, node;
  bool suspended;
  if (row.Scan(id, name, user, node, suspended, vhosts)) return std::nullopt;
  return "  " + col(id, 4) + col(name, 24) + col(user, 10) + col(node, 32) +
         col(suspended ? "gesperrt" : "aktiv", 9) + std::to_string(vhosts) + " Vhost(s)\n";
}

std::optional<std::string> domainZeile(const db::Row& row) {
  std::int64_t id;
  std::string host, runtime, mode, kind;
  bool enabled;
  if (row.Scan(id, host, runtime, mode, enabled, kind)) return std::nullopt;
  return "  " + col(id, 4) + col(kind, 9) + col(host, 36) + col(runtime, 8) + col(mode, 14) +
         (enabled ? "aktiv" : "deaktiviert") + "\n";
}

// One section: false when its statement failed (the message is written).
// Rows that cannot be read are left out; an error part-way through the rows
// ends the section without a message.
bool abschnitt(db::Conn& conn, const char* sql,
               std::optional<std::string> (*zeile)(const db::Row&)) {
  auto rows = conn.Query(sql, {});
  if (!rows) {
    out::PrintErr(rows.error().message() + "\n");
    return false;
  }
  while (rows->Next()) {
    if (auto line = zeile(rows->Row())) out::Print(*line);
  }
  return true;
}

}  // namespace

int statusCmd() {
  const Context ctx(Deadline::In(std::chrono::seconds(15)));
  auto conn = connect(ctx);
  if (!conn) {
    out::PrintErr("Datenbankzugriff nicht möglich: " + conn.error().message() + "\n");
    return 1;
  }
  out::Print("Nodes\n");
  if (!abschnitt(*conn, kNodes, nodeZeile)) return 1;
  out::Print("\nSubscriptions\n");
  if (!abschnitt(*conn, kSubscriptions, subscriptionZeile)) return 1;
  out::Print("\nDomains\n");
  if (!abschnitt(*conn, kDomains, domainZeile)) return 1;
  conn->Close();
  return 0;
}

}  // namespace marlox::cli
