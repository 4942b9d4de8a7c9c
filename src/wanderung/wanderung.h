// The migration steps ("Wanderungen") known to this version of the node
// tooling, and the operations that describe and run one by its identifier.
// The registry is filled once at start-up and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/report.h"
#include "plan/plan.h"
#include "shell/shell.h"

namespace marlox::wanderung {

/// One migration step.
struct Schritt {
  std::string Kennung;  ///< "W-", three digits, "-", lower-case words joined by "-"
  std::string Zweck;    ///< shown to the operator before the step runs
  bool Umkehrbar = true;
  /// A step that changes nothing (the self-test): handed the signal and the
  /// mitschrift its report goes to as it happens; returns that report.
  std::function<Report(const Lauf&)> Tun;
  /// A step that changes the node: what it would do here, looked at once.
  /// The run carries this plan out, the preview prints it.
  std::function<plan::Plan(const Lauf&)> Planen{};
  /// Whether the step may change the node: such a run holds the node alone.
  bool Aendert = true;
};

using Register = std::map<std::string, Schritt, std::less<>>;

/// Runs the step; an unknown identifier or a step without action is an error.
Report Ausfuehren(std::string_view kennung, const Lauf& lauf = {});

/// What the run of a step would do, without doing it: its plan, or none
/// for a step that changes nothing. An unknown identifier is the run's error.
[[nodiscard]] Expected<std::optional<plan::Plan>> Planen(std::string_view kennung,
                                                         const Lauf& lauf = {});

/// What the operator is told about a step before it runs.
struct Steckbrief {
  std::string Zweck;
  bool Umkehrbar = false;
  bool Gefunden = false;  ///< false: no step has the identifier
  bool Aendert = false;   ///< the step may change the node
};
/// Purpose and reversibility of a step.
Steckbrief Beschreibung(std::string_view kennung);

/// All registered identifiers, sorted byte-wise.
std::vector<std::string> Alle();

}  // namespace marlox::wanderung
