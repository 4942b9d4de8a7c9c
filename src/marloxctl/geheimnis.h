// One-time tokens, their digests, and the values the Control Plane keeps
// encrypted in its database.
//
// Tokens leave the tool only in its output; the database holds nothing but
// their SHA-256 digest, which the Control Plane compares with the digest of
// the token presented. Stored values are either plain text or
// "enc:v1:" + Base64(12-byte nonce || AES-256-GCM ciphertext with its tag),
// keyed with SHA-256 of MARLOX_SECRET_KEY.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlox::cli {

/// `n` bytes from the system's cryptographic random source in URL-safe
/// Base64 without padding (24 bytes give 32 characters). A failing random
/// source ends the program: a guessable token must never be handed out.
std::string randomToken(std::size_t n);

/// SHA-256 of the bytes of `s` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view s);

/// The host name the kernel reports, or "localhost" when there is none.
std::string hostname();

/// The expiry of a token valid for `minuten` minutes from now (zero or
/// negative: at or before now). nullopt when that point lies outside what the
/// clock can represent (before 1678 or after 2261): such a validity is a
/// mistake, and wrapping arithmetic would silently store some other time.
std::optional<std::chrono::system_clock::time_point> tokenAblauf(std::int64_t minuten);

/// The message for a validity that `tokenAblauf` cannot represent.
std::string ablaufNichtDarstellbar(std::int64_t minuten);

/// Marks a stored value as encrypted.
inline constexpr std::string_view kVerschluesseltMarker = "enc:v1:";

/// The plain text of a stored value: a value without the marker is returned
/// unchanged (no secret needed); an encrypted one needs the secret it was
/// written with.
[[nodiscard]] Expected<std::string> entschluesseln(std::string_view wert, std::string_view secret);

namespace detail {

/// Standard Base64 with "=" padding; "\r" and "\n" anywhere are skipped.
/// Errors read "illegal base64 data at input byte N".
[[nodiscard]] Expected<std::string> base64Decode(std::string_view s);

/// URL-safe Base64 without padding.
std::string base64UrlRaw(std::string_view bytes);

}  // namespace detail
}  // namespace marlox::cli
