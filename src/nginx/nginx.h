// The open-file limit of nginx. Its master process keeps two log files open
// per domain and reopens them on every reload; with the usual limit of 1024
// a reload fails from about 400 domains on, and nginx silently keeps its old
// configuration. A systemd drop-in raises the limit to 65535, and nginx is
// restarted when the running master still has less.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/report.h"
#include "plan/plan.h"
#include "shell/shell.h"

namespace marlox::nginx {

/// The fixed paths of the step, handed in by the caller: the node's own as
/// initial values, a temporary directory's in tests.
struct Pfade {
  std::string dropin_verzeichnis = "/etc/systemd/system/nginx.service.d";
  std::string proc = "/proc";  ///< where the per-process limits files are
};

inline constexpr std::int64_t kZielgrenze = 65535;
inline constexpr std::string_view kDropinName = "marlox-dateigrenze.conf";

/// The drop-in file in the drop-in directory.
std::string DropinDatei(const Pfade& p);

/// What the step would do on this node: the drop-in where it is missing or
/// differs, systemd reloaded where it has not read the drop-in yet, and
/// nginx restarted when its master runs with a lower limit.
plan::Plan DateigrenzePlanen(const Pfade& p);

/// Carries out that plan. The text is kept also when the error is set.
/// After the signal of `lauf` nothing further is begun; nothing is undone.
Report DateigrenzeSicherstellen(const Pfade& p, const Lauf& lauf = {});

/// Content of the drop-in.
std::string DateigrenzeInhalt();

/// Whether systemd reports nginx as "active" (starting or reloading is not running).
bool Laeuft();

/// The soft open-file limit of the running nginx master, read from its limits
/// file below `p.proc`; 0 when it cannot be found.
std::int64_t LaufendeDateigrenze(const Pfade& p);

/// The soft limit on the "Max open files" line of a process's limits file
/// ("unlimited" counts as 65535); 0 when it cannot be read.
std::int64_t WeicheGrenzeAus(std::string_view content);

}  // namespace marlox::nginx
