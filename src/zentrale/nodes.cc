/*
 * Issues the token with which a node is bootstrapped and changes the roles of a node already
 * known, both with SQL on the caller's connection. For a token, the CA certificate is read and
 * reduced to its fingerprint first; then the token's digest is stored, and the token goes back to
 * the caller with the fingerprint, server and roles. A role change finds the server's id, adds
 * before it removes, raises the generation and returns the roles as read back.
 */
#include "zentrale/nodes.h"

#include "base/text.h"
#include "geheimnis/fingerabdruck.h"
#include "geheimnis/geheimnis.h"

namespace marlox::zentrale {

// Blanks around a name are dropped, order and repeats are kept: "b, a,b" gives "b", "a", "b".
std::vector<std::string> RollenListe(std::string_view roles) {
  std::vector<std::string> list;
  for (std::string_view r : text::Split(roles, ',')) list.emplace_back(text::TrimSpace(r));
  return list;
}

Expected<BootstrapToken> BootstrapTokenAusstellen(pg::Conn& conn,
                                                  const Einstellungen& einstellungen,
                                                  const std::string& node, std::string_view roles,
                                                  std::chrono::system_clock::time_point ablauf) {
  std::string ca;
  // Comes before the token is made, so that without a usable CA no token row is stored.
  if (Status e = conn.QueryRowInto("pki", "SELECT ca_cert_pem FROM pki WHERE id = 1", {}, ca);
      !e.ok()) {
    return Fail(Error::Wrap("Die interne CA ist noch nicht angelegt: ", e.error()));
  }
  auto pem = geheimnis::entschluesseln(ca, einstellungen.secret_key, einstellungen.datei);
  if (!pem) return Fail(Error::Wrap("ca_cert_pem: ", pem.error()));
  auto fingerabdruck = geheimnis::caFingerabdruck(*pem);
  if (!fingerabdruck) return Fail(fingerabdruck.error());

  BootstrapToken t;
  t.server = einstellungen.rp_id;
  auto token = geheimnis::randomToken(24);
  if (!token) return Fail(token.error());
  t.token = std::string(kBootstrapPrefix) + *token;
  t.fingerabdruck = std::move(*fingerabdruck);
  t.rollen = RollenListe(roles);
  // The digest covers the prefix as well as the random part, so a lookup must hash the token
  // exactly as it was handed out.
  auto digest = geheimnis::sha256Hex(t.token);
  if (!digest) return Fail(digest.error());
  // An empty `node` is stored as NULL, not as an empty hostname.
  auto stored = conn.Exec(
      "INSERT INTO bootstrap_token (token_hash, hostname, roles, expires_at) VALUES ($1, $2, $3, "
      "$4)",
      {pg::Param::Text(*digest), node.empty() ? pg::Param::Null() : pg::Param::Text(node),
       pg::Param::TextArray(t.rollen), pg::Param::Time(ablauf)});
  if (!stored) return Fail(Error::Wrap("Token konnte nicht gespeichert werden: ", stored.error()));
  return t;
}

Expected<std::vector<std::string>> RollenAendern(pg::Conn& conn, const std::string& hostname,
                                                 std::string_view add, std::string_view remove) {
  std::int64_t id = 0;
  if (Status e = conn.QueryRowInto("server", "SELECT id FROM server WHERE hostname = $1",
                                   {pg::Param::Text(hostname)}, id);
      !e.ok()) {
    return Fail(Error::Wrap("Den Node " + hostname + " gibt es nicht: ", e.error()));
  }
  // Unlike the list for a token, `add` and `remove` are one role each, trimmed but not split at
  // commas. A role the node already has is no error.
  if (!add.empty()) {
    auto r = conn.Exec(
        "INSERT INTO server_role (server_id, role) VALUES ($1, $2) ON CONFLICT DO NOTHING",
        {pg::Param::Int(id), pg::Param::Text(std::string(text::TrimSpace(add)))});
    if (!r) return Fail(Error::Wrap("Die Rolle konnte nicht gesetzt werden: ", r.error()));
  }
  // Runs after the insert, so a role named in both ends up removed. Deleting a role the node does
  // not have is no error either.
  if (!remove.empty()) {
    auto r = conn.Exec("DELETE FROM server_role WHERE server_id = $1 AND role = $2",
                       {pg::Param::Int(id), pg::Param::Text(std::string(text::TrimSpace(remove)))});
    if (!r) return Fail(Error::Wrap("Die Rolle konnte nicht entfernt werden: ", r.error()));
  }
  // A new generation makes the Control Plane roll the node's configuration
  // out again; if raising it fails, the roles are changed all the same and
  // the next roll-out of the node picks them up.
  (void)conn.Exec("UPDATE server SET desired_generation = desired_generation + 1 WHERE id = $1",
                  {pg::Param::Int(id)});

  // Read back instead of worked out from the arguments, so the result includes the roles the node
  // had before.
  auto rows = conn.Query("SELECT role FROM server_role WHERE server_id = $1 ORDER BY role",
                         {pg::Param::Int(id)});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> rollen;
  while (rows->Next()) {
    std::string r;
    if (rows->Row().Scan(r).ok()) rollen.push_back(std::move(r));
  }
  // The loop ends after the last row and also on a failure; this check keeps a list cut short from
  // being returned as complete.
  if (!rows->Err().ok()) return Fail(rows->Err().error());
  return rollen;
}

}  // namespace marlox::zentrale
