/*
 * Issues a one-time login token or lifts an account lock, with SQL on a connection the caller has
 * already opened. The two operations are independent and keep no state between calls; both report
 * a missing user through GibtEsNicht. No transaction is begun here, so the statements stand singly
 * unless the caller has opened one.
 */
#include "zentrale/konten.h"

#include "base/text.h"
#include "geheimnis/geheimnis.h"
#include "zentrale/token.h"

namespace marlox::zentrale {

std::string GibtEsNicht(const std::string& user) {
  return "Der Benutzer " + text::Quote(user) + " existiert nicht.";
}

Expected<NotfallToken> NotfallTokenAusstellen(pg::Conn& conn, const std::string& user,
                                              std::chrono::system_clock::time_point ablauf) {
  std::int64_t id = 0;
  // Whatever the lookup fails on (no row, a time-out, a refused statement),
  // the operator learns only that the user is not there.
  if (!conn.QueryRowInto("app_user", "SELECT id FROM app_user WHERE username = $1",
                         {pg::Param::Text(user)}, id)
           .ok()) {
    return Fail(GibtEsNicht(user));
  }

  auto token = geheimnis::randomToken(24);
  if (!token) return Fail(token.error());
  const NotfallToken t{std::move(*token), ablauf};
  auto digest = geheimnis::sha256Hex(t.token);
  if (!digest) return Fail(digest.error());
  // Up to this point only the lookup has touched the database, so an earlier failure leaves
  // nothing behind.
  auto stored =
      conn.Exec("INSERT INTO emergency_token (user_id, token_hash, expires_at) VALUES ($1, $2, $3)",
                {pg::Param::Int(id), pg::Param::Text(*digest), pg::Param::Time(t.ablauf)});
  if (!stored) return Fail(Error::Wrap("Token konnte nicht gespeichert werden: ", stored.error()));
  // The token is valid once stored; a missing audit row does not take it back.
  (void)conn.Exec(
      "INSERT INTO audit_log (username, action, target_type, target_id, result, detail) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      {pg::Param::Text("console"), pg::Param::Text("AUTH_EMERGENCY_TOKEN_CREATED"),
       pg::Param::Text("user"), pg::Param::Text(std::to_string(id)), pg::Param::Text("OK"),
       pg::Param::Text("marloxctl auf " + hostname())});
  return t;
}

Status KontoEntsperren(pg::Conn& conn, const std::string& user) {
  auto changed = conn.Exec(
      "UPDATE app_user SET locked_until = NULL, failed_logins = 0, status = 'ACTIVE' "
      "WHERE username = $1",
      {pg::Param::Text(user)});
  if (!changed) return Error::Wrap("Konto konnte nicht entsperrt werden: ", changed.error());
  // The count is of rows the WHERE matched, not of values that differed: an account that was not
  // locked still gives 1 and ends in Ok, and 0 means the username is not there.
  if (*changed == 0) return Error(GibtEsNicht(user));
  return Status::Ok();
}

}  // namespace marlox::zentrale
