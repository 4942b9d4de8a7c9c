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

/// What a report that ran to its end came to.
enum class Bericht {
  kVollstaendig,  ///< every section has all its rows
  kLueckenhaft,   ///< the rows of a section broke off part-way (handed to `Abgebrochen`)
};

/// Reads the three sections into `ausgabe` as the table for people. Rows
/// that cannot be read are left out. The error is that of a statement that
/// failed, at which the report stops.
[[nodiscard]] Expected<Bericht> StatusLesen(pg::Conn& conn, Statusausgabe& ausgabe);

/// The same report as one JSON document for scripts, handed to `ausgabe`
/// line by line as the rows arrive:
///
///   {"nodes": [...], "subscriptions": [...], "domains": [...], "complete": true}
///
/// with the table's rows in the table's order, each an object of the row's
/// values (NULL as null, where the table shows "-") and each node with its
/// roles, sorted as `node role` lists them. Whatever ends the report early,
/// the document is closed: the arrays end where their rows did (a section
/// after a failed statement stays empty) and "complete" is false. Results
/// and errors as `StatusLesen`.
[[nodiscard]] Expected<Bericht> StatusJsonLesen(pg::Conn& conn, Statusausgabe& ausgabe);

}  // namespace marlox::zentrale
