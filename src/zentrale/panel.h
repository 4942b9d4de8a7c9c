// The panel's TLS material from the Control Plane's internal CA. The
// operation works on an open connection and prints nothing; its errors are
// the operator's message as it stands.
#pragma once

#include <string>

#include "base/error.h"
#include "pg/pg.h"
#include "zentrale/einstellungen.h"

namespace marlox::zentrale {

/// The three values of the pki row, in plain text.
struct PanelPki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};

/// Reads the pki row and decrypts all three values with the settings'
/// secret, so that a wrong secret
/// is known before anything is written. Errors: "Die interne CA ist noch
/// nicht angelegt: %v", "<column>: %v".
[[nodiscard]] Expected<PanelPki> PanelPkiLesen(pg::Conn& conn, const Einstellungen& einstellungen);

}  // namespace marlox::zentrale
