// Emergency access to the panel for an operator on the Control Plane host: a
// one-time login token, and lifting an account lock. The operations work on
// an open connection and print nothing; their errors are the operator's
// message as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "pg/pg.h"

namespace marlox::zentrale {

struct NotfallToken {
  std::string token;  ///< shown once; the database keeps only its digest
  std::chrono::system_clock::time_point ablauf;
};

/// Stores a new one-time token for `user`, valid until `ablauf`, and writes the audit row (whose
/// failure does not take the token back). Errors: "Der Benutzer %q existiert nicht." whatever the
/// lookup failed on, "Token konnte nicht gespeichert werden: %v".
[[nodiscard]] Expected<NotfallToken> NotfallTokenAusstellen(
    pg::Conn& conn, const std::string& user, std::chrono::system_clock::time_point ablauf);

/// Clears the lock, the failed logins and the status of `user`.
/// Errors: "Konto konnte nicht entsperrt werden: %v", and "Der Benutzer %q
/// existiert nicht." when no row changed.
[[nodiscard]] Status KontoEntsperren(pg::Conn& conn, const std::string& user);

/// The message for a user that is not there.
std::string GibtEsNicht(const std::string& user);

}  // namespace marlox::zentrale
