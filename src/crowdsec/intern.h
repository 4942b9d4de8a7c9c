// What the CrowdSec files share with their tests and no caller needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crowdsec/crowdsec.h"

namespace marlox::crowdsec::detail {

/// The wanted collections not among `installiert`, in the wanted order.
std::vector<std::string> fehlendeKollektionen(const std::vector<std::string>& installiert);

/// The collection names of cscli's JSON listing, in reply order.
[[nodiscard]] Expected<std::vector<std::string>> namenLesen(std::string_view json);

}  // namespace marlox::crowdsec::detail
