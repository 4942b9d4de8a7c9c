// What the table and the JSON form of the status report share: reading one
// section's rows as they arrive.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "pg/pg.h"

namespace marlox::zentrale::detail {

/// Appends the text of one row to `text`; false when a value of the row
/// cannot be read, and the row is left out.
using Zeilentext = bool (*)(const pg::Row& row, std::string& text);

/// Runs `sql` and hands the text of each readable row to `weiter` (a
/// `std::string&` it may take the content of). The result is the
/// statement's own error; `abbruch` receives the error that ended the rows
/// part-way (the session ended by the server, the deadline), if one did.
template <class Weiter>
[[nodiscard]] Status AbschnittLesen(pg::Conn& conn, const char* sql, Zeilentext zeilentext,
                                    Weiter&& weiter, std::optional<Error>& abbruch) {
  auto rows = conn.Query(sql, {});
  if (!rows) return rows.error();
  std::string text;
  while (rows->Next()) {
    text.clear();
    if (zeilentext(rows->Row(), text)) weiter(text);
  }
  if (const Status& e = rows->Err(); !e.ok()) abbruch = e.error();
  return Status::Ok();
}

}  // namespace marlox::zentrale::detail
