// The validity of the tokens that the Control Plane commands issue, and the
// name of the host they run on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace marlox::zentrale {

/// The host name the kernel reports, or "localhost" when there is none.
std::string hostname();

/// The expiry of a token valid for `minuten` minutes from now (zero or
/// negative: at or before now). nullopt when that point lies outside what the
/// clock can represent (before 1678 or after 2261): such a validity is a
/// mistake, and wrapping arithmetic would silently store some other time.
std::optional<std::chrono::system_clock::time_point> TokenAblauf(std::int64_t minuten);

/// The message for a validity that `TokenAblauf` cannot represent.
std::string AblaufNichtDarstellbar(std::int64_t minuten);

}  // namespace marlox::zentrale
