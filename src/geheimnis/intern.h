// What geheimnis keeps to itself and its tests check on their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace marlox::geheimnis::detail {

/// Standard Base64 with "=" padding; "\r" and "\n" anywhere are skipped.
/// Errors read "illegal base64 data at input byte N".
[[nodiscard]] Expected<std::string> base64Decode(std::string_view s);

/// URL-safe Base64 without padding.
std::string base64UrlRaw(std::string_view bytes);

}  // namespace marlox::geheimnis::detail
