// Nodes: the bootstrap token with which a new node's agent enrols, and the
// roles of nodes that have enrolled. The operations work on an open
// connection and print nothing; their errors are the operator's message as
// it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pg/pg.h"
#include "zentrale/einstellungen.h"

namespace marlox::zentrale {

/// Marks a text as a bootstrap token, so that the Control Plane's enrolment
/// can tell it from other tokens before it looks up the digest.
inline constexpr std::string_view kBootstrapPrefix = "mbt_";

/// The port on which the Control Plane accepts agents.
inline constexpr std::string_view kAgentPort = "8445";

struct BootstrapToken {
  std::string token;                ///< kBootstrapPrefix + 32 characters
  std::vector<std::string> rollen;  ///< as stored
  std::string server;               ///< the Control Plane's host name (MARLOX_RP_ID)
  std::string fingerabdruck;        ///< of the internal CA, for the agent to pin
};

/// The roles as given: split at every ",", each trimmed; empty names stay,
/// and no name is checked against a list (the Control Plane decides).
std::vector<std::string> RollenListe(std::string_view roles);

/// Stores a new bootstrap token for the node named `node` (empty: any name), valid until
/// `ablauf`; the CA is decrypted with the settings' secret, the server named by their RP id.
/// Errors: "Die interne CA ist noch nicht angelegt: %v", "ca_cert_pem: %v", the
/// fingerprint's error, "Token konnte nicht gespeichert werden: %v".
[[nodiscard]] Expected<BootstrapToken> BootstrapTokenAusstellen(
    pg::Conn& conn, const Einstellungen& einstellungen, const std::string& node,
    std::string_view roles, std::chrono::system_clock::time_point ablauf);

/// Adds the role `add` and/or removes the role `remove` (each trimmed; an
/// empty one is left alone) of the node `hostname`, raises its desired
/// generation so the node's configuration is rolled out again, and returns
/// the node's roles in order. Errors: "Den Node %s gibt es nicht: %v", "Die
/// Rolle konnte nicht gesetzt werden: %v", "Die Rolle konnte nicht entfernt
/// werden: %v", or the error of reading the roles.
[[nodiscard]] Expected<std::vector<std::string>> RollenAendern(pg::Conn& conn,
                                                               const std::string& hostname,
                                                               std::string_view add,
                                                               std::string_view remove);

}  // namespace marlox::zentrale
