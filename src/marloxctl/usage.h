// The tool's usage text and version answer.
#pragma once

#include <string>
#include <string_view>

namespace marlox::cli {

/// The version text, fixed when the tool is built.
std::string_view Version();

/// The whole usage text, starting with "marloxctl <version>".
std::string UsageText();

/// Writes the usage text to standard error and returns 2 (wrong invocation).
int UsageFehler();

}  // namespace marlox::cli
