// Path cleaning and joining with the tool's rules: repeated "/" become one,
// "." elements go, "x/.." pairs go, ".." right after the root goes, a trailing
// "/" goes (but for "/" itself), and an empty result is ".".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace marlox::paths {

std::string Clean(std::string_view path);

/// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string Join(std::initializer_list<std::string_view> elems);

/// The last element of a cleaned path ("/" for the root, "." for empty).
std::string Base(std::string_view path);

/// Everything but the last element, cleaned.
std::string Dir(std::string_view path);

}  // namespace marlox::paths
