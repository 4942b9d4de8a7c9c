// The status report as one JSON document. Its statements are the table's,
// with the columns the table shows as "-" read as they are (so NULL becomes
// null) and each node's roles gathered by the server in the same statement:
// one aggregate over server_role joined in id order, not a query per node.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_schreiber.h"
#include "zentrale/status.h"
#include "zentrale/status_intern.h"

namespace marlox::zentrale {
namespace {

// Each node's roles as one array, in the order of "SELECT role ... ORDER BY
// role" that `node role` lists them in. The array takes its elements in the
// order of the sorted rows below it (an aggregate over a sorted subquery,
// with no join at its own level, is fed the rows in that order; the index on
// server_id and role yields them sorted). An ORDER BY inside array_agg would
// sort each node's two or three roles on their own: a quarter more of the
// statement's time at 100,000 nodes.
constexpr char kNodes[] =
    "SELECT s.id, s.hostname, s.status, s.agent_version, s.applied_generation, "
    "s.desired_generation, coalesce(r.roles, '{}') FROM server s LEFT JOIN (SELECT server_id, "
    "array_agg(role) AS roles FROM (SELECT server_id, role FROM server_role WHERE role IS NOT "
    "NULL ORDER BY server_id, role) sortiert GROUP BY server_id) r ON r.server_id = s.id "
    "ORDER BY s.id";
constexpr char kSubscriptions[] =
    "SELECT s.id, s.name, s.unix_user, sv.hostname, s.suspended, "
    "(SELECT count(*) FROM vhost v WHERE v.subscription_id = s.id) FROM subscription s "
    "LEFT JOIN server sv ON sv.id = s.server_id ORDER BY s.id";
// The kind follows from parent_id, which the document carries anyway.
constexpr char kDomains[] =
    "SELECT id, hostname, runtime, vhost_mode, enabled, parent_id FROM vhost "
    "ORDER BY coalesce(parent_id, id), id";

// A JSON document is UTF-8, so the server converts every text to it,
// whatever encoding the operator's environment (PGCLIENTENCODING) asks for:
// an umlaut stays an umlaut. A SQL_ASCII database vouches for no encoding
// and the server would refuse to hand its bytes over as UTF-8; they come as
// they are, and the writer turns those that are not UTF-8 into U+FFFD.
constexpr char kUtf8[] =
    "SELECT set_config('client_encoding', CASE current_setting('server_encoding') WHEN "
    "'SQL_ASCII' THEN 'SQL_ASCII' ELSE 'UTF8' END, false)";

// Each value is appended after `vor`, the text before it in the object:
// the opening brace or the separator, and the key. The literals keep a row
// to a few appends; this is what the document costs beyond the table.
using namespace std::string_view_literals;

void feld(std::string& o, std::string_view vor, std::string_view v) {
  o += vor;
  json::AppendString(o, v);
}

void feld(std::string& o, std::string_view vor, std::int64_t v) {
  o += vor;
  json::AppendNumber(o, v);
}

void feld(std::string& o, std::string_view vor, bool v) {
  o += vor;
  json::AppendBool(o, v);
}

template <class T>
void feld(std::string& o, std::string_view vor, const std::optional<T>& v) {
  if (v) return feld(o, vor, *v);
  o += vor;
  o += "null";
}

bool node(const pg::Row& row, std::string& o) {
  std::int64_t id, applied, desired;
  std::string_view host, status;
  std::optional<std::string_view> agent;
  std::vector<std::string> rollen;
  if (!row.Scan(id, host, status, agent, applied, desired, rollen).ok()) return false;
  feld(o, R"(    {"id": )"sv, id);
  feld(o, R"(, "hostname": )"sv, host);
  feld(o, R"(, "status": )"sv, status);
  feld(o, R"(, "agent_version": )"sv, agent);
  feld(o, R"(, "applied_generation": )"sv, applied);
  feld(o, R"(, "desired_generation": )"sv, desired);
  feld(o, R"(, "rollout_pending": )"sv, applied != desired);
  o += R"(, "roles": [)"sv;
  for (std::size_t i = 0; i < rollen.size(); ++i) {
    if (i > 0) o += ", "sv;
    json::AppendString(o, rollen[i]);
  }
  o += "]}"sv;
  return true;
}

bool subscription(const pg::Row& row, std::string& o) {
  std::int64_t id, vhosts;
  std::string_view name, user;
  std::optional<std::string_view> node;
  bool suspended;
  if (!row.Scan(id, name, user, node, suspended, vhosts).ok()) return false;
  feld(o, R"(    {"id": )"sv, id);
  feld(o, R"(, "name": )"sv, name);
  feld(o, R"(, "unix_user": )"sv, user);
  feld(o, R"(, "node": )"sv, node);
  feld(o, R"(, "suspended": )"sv, suspended);
  feld(o, R"(, "vhosts": )"sv, vhosts);
  o += '}';
  return true;
}

bool domain(const pg::Row& row, std::string& o) {
  std::int64_t id;
  std::string_view host, runtime, mode;
  bool enabled;
  std::optional<std::int64_t> parent;
  if (!row.Scan(id, host, runtime, mode, enabled, parent).ok()) return false;
  feld(o, R"(    {"id": )"sv, id);
  o += parent ? R"(, "kind": "Subdomain")"sv : R"(, "kind": "Domain")"sv;
  feld(o, R"(, "hostname": )"sv, host);
  feld(o, R"(, "runtime": )"sv, runtime);
  feld(o, R"(, "vhost_mode": )"sv, mode);
  feld(o, R"(, "enabled": )"sv, enabled);
  feld(o, R"(, "parent_id": )"sv, parent);
  o += '}';
  return true;
}

/// One array of the document, written in whole lines: an element is held
/// back until the next one (or the end) says whether a comma follows it.
class Liste {
 public:
  Liste(Statusausgabe& ausgabe, const char* name) : ausgabe_(ausgabe), name_(name) {}

  void Element(std::string& text) {
    if (leer_) {
      ausgabe_.Zeile(std::string("  \"") + name_ + "\": [\n");
      leer_ = false;
    } else {
      gehalten_ += ",\n";
      ausgabe_.Zeile(gehalten_);
    }
    gehalten_.swap(text);
  }

  void Ende() {
    if (leer_) {
      ausgabe_.Zeile(std::string("  \"") + name_ + "\": [],\n");
      return;
    }
    gehalten_ += '\n';
    ausgabe_.Zeile(gehalten_);
    ausgabe_.Zeile("  ],\n");
  }

 private:
  Statusausgabe& ausgabe_;
  const char* name_;
  bool leer_ = true;
  std::string gehalten_;
};

}  // namespace

Expected<Bericht> StatusJsonLesen(pg::Conn& conn, Statusausgabe& ausgabe) {
  const struct {
    const char* name;
    const char* sql;
    detail::Zeilentext element;
  } abschnitte[] = {{"nodes", kNodes, node},
                    {"subscriptions", kSubscriptions, subscription},
                    {"domains", kDomains, domain}};
  Bericht bericht = Bericht::kVollstaendig;
  std::optional<Error> fehler;
  if (auto e = conn.Exec(kUtf8, {}); !e) fehler = e.error();
  ausgabe.Zeile("{\n");
  for (const auto& a : abschnitte) {
    Liste liste(ausgabe, a.name);
    std::optional<Error> abbruch;
    // After a failed statement the report stops, as the table does; the
    // sections after it stay empty so that every key is there.
    if (!fehler) {
      Status s = detail::AbschnittLesen(
          conn, a.sql, a.element, [&](std::string& text) { liste.Element(text); }, abbruch);
      if (!s.ok()) fehler = s.error();
    }
    liste.Ende();
    if (abbruch) {
      ausgabe.Abgebrochen(*abbruch);
      bericht = Bericht::kLueckenhaft;
    }
  }
  const bool ganz = !fehler && bericht == Bericht::kVollstaendig;
  ausgabe.Zeile(ganz ? "  \"complete\": true\n" : "  \"complete\": false\n");
  ausgabe.Zeile("}\n");
  if (fehler) return Fail(*fehler);
  return bericht;
}

}  // namespace marlox::zentrale
