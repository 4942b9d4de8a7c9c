// What the Control Plane's package keeps to itself: the names of the JDBC
// driver's query and how it reads their values (jdbc_namen.cc), and libpq's
// decoding of a URI (schwaerzen.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlox::zentrale::detail {

// What the driver does with a name of its query.
enum class Art {
  kUebersetzt,  // becomes a libpq option or a rule of opening (see uebersetzen)
  kEgal,        // tuning of the driver, any value
  kGanzzahl,    // tuning whose value the driver reads as a whole number
  kNichtNegativ,
  kAutosave,
  kStringtype,
};

/// What the driver does with `name`; none for a name it does not know.
std::optional<Art> artVon(std::string_view name);

// Seconds as the driver multiplies them into milliseconds of a 32-bit number.
inline constexpr std::int64_t kMaxSekunden = 2147483;

/// Secret values are never shown.
bool geheim(std::string_view name);
/// "der JDBC-Parameter %q hat den ungültigen Wert %q" (a secret as "xxxxx").
Error ungueltig(std::string_view name, std::string_view wert);
/// "der JDBC-Parameter %q wird hier nicht unterstützt".
Error nichtUnterstuetzt(std::string_view name);

bool gleichOhneFall(std::string_view a, std::string_view b);
/// A whole number as the driver reads one (a sign, decimal digits, 32 bits).
std::optional<std::int64_t> ganzzahl(std::string_view s);
/// Seconds with a fraction, as "2.5" or "1e1"; none for any other text.
std::optional<double> sekunden(std::string_view s);

/// A tuning value the driver would refuse is refused here too.
Status tuningPruefen(Art art, const std::string& name, const std::string& wert);

/// The value of a hex digit, or -1.
int hexWert(char c);
/// "%2D" and the like as libpq decodes them in a URI; a broken escape stays.
std::string uriDekodiert(std::string_view s);

}  // namespace marlox::zentrale::detail
