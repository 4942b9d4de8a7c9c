// The fingerprint of the Control Plane's internal CA, with which an enrolling
// agent checks the CA it is shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace marlox::geheimnis {

/// One decoded PEM block.
struct PemBlock {
  std::string type;   ///< the label after "BEGIN "
  std::string bytes;  ///< the decoded body
};

/// The first well-formed PEM block of `text`; text before and after it is
/// ignored, and so are malformed blocks in front of it. None: nullopt.
std::optional<PemBlock> ersterPemBlock(std::string_view text);

/// SHA-256 of the DER bytes of the first PEM block, as 64 lower-case hex
/// digits; the block must be a CERTIFICATE.
[[nodiscard]] Expected<std::string> caFingerabdruck(std::string_view pem);

}  // namespace marlox::geheimnis
