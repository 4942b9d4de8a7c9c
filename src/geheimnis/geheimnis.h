// One-time tokens, their digests, and the values the Control Plane keeps
// encrypted in its database.
//
// Tokens leave the tool only in its output; the database holds nothing but
// their SHA-256 digest, which the Control Plane compares with the digest of
// the token presented. Stored values are either plain text or
// "enc:v1:" + Base64(12-byte nonce || AES-256-GCM ciphertext with its tag),
// keyed with SHA-256 of MARLOX_SECRET_KEY.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlox::geheimnis {

/// `n` bytes from the system's cryptographic random source in URL-safe
/// Base64 without padding (24 bytes give 32 characters). The error says
/// that the cryptographic library cannot be loaded, or that the random
/// source failed, an error that is fatal (see Error::Fatal): a guessable
/// token must never be handed out.
[[nodiscard]] Expected<std::string> randomToken(std::size_t n);

/// SHA-256 of the bytes of `s` as 64 lower-case hex digits. The error says
/// that the cryptographic library cannot be loaded, or that it has no
/// SHA-256, fatal as well: a broken installation must not go on.
[[nodiscard]] Expected<std::string> sha256Hex(std::string_view s);

/// Marks a stored value as encrypted.
inline constexpr std::string_view kVerschluesseltMarker = "enc:v1:";

/// The plain text of a stored value: a value without the marker is returned
/// unchanged (no secret needed); an encrypted one needs the secret it was
/// written with. `env_datei` is where the secret was looked for besides the
/// environment, named when it is missing.
[[nodiscard]] Expected<std::string> entschluesseln(std::string_view wert, std::string_view secret,
                                                   std::string_view env_datei);

}  // namespace marlox::geheimnis
