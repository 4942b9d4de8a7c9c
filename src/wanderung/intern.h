// What the files of the registry share with their tests and no caller needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "wanderung/wanderung.h"

namespace marlox::wanderung::detail {

/// Adds a step; a doubly registered identifier stops the program (a
/// programming error that no input can cause).
void anmelden(Register& reg, Schritt s);

Report ausfuehren(const Register& reg, std::string_view kennung, const Lauf& lauf = {});
[[nodiscard]] Expected<std::optional<plan::Plan>> planen(const Register& reg,
                                                         std::string_view kennung,
                                                         const Lauf& lauf = {});
Steckbrief beschreibung(const Register& reg, std::string_view kennung);
std::vector<std::string> alle(const Register& reg);

/// The registry of this version, built at program start.
const Register& registry();

/// Name of the architecture the tool was built for ("amd64", "arm64", ...).
std::string_view architektur();

}  // namespace marlox::wanderung::detail
