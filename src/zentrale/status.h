// The status report: nodes with their roll-out state, subscriptions with
// their node and number of vhosts, domains grouped with their subdomains.
// Read only; rows are streamed to the caller as they arrive, so the
// report's memory does not grow with the platform.
#pragma once

#include <string_view>

#include "base/error.h"
#include "pg/pg.h"

namespace marlox::zentrale {

/// Where the report goes as it is read.
class Statusausgabe {
 public:
  virtual ~Statusausgabe() = default;
  /// One line of the report, with its "\n" (headings and blank lines too).
  virtual void Zeile(std::string_view zeile) = 0;
  /// The error that ended a section's rows part-way; the report goes on.
  virtual void Abgebrochen(const Error& fehler) = 0;
};

/// Reads the three sections into `ausgabe`. Rows that cannot be read are
/// left out. Returns whether every section is complete (a section whose rows
/// broke off is not), or the error of a statement that failed, at which the
/// report stops.
[[nodiscard]] Expected<bool> StatusLesen(pg::Conn& conn, Statusausgabe& ausgabe);

}  // namespace marlox::zentrale
