#include "zentrale/token.h"

#include <unistd.h>

#include <climits>

namespace marlox::zentrale {

std::string hostname() {
  // Room for the longest name the kernel allows and its terminating NUL:
  // gethostname fails when the NUL does not fit, and a name of the full
  // length must not turn into "localhost".
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

std::optional<std::chrono::system_clock::time_point> TokenAblauf(std::int64_t minuten) {
  using Clock = std::chrono::system_clock;
  constexpr std::int64_t kProMinute =
      std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
  std::int64_t spanne = 0;
  std::int64_t ablauf = 0;
  if (__builtin_mul_overflow(minuten, kProMinute, &spanne) ||
      __builtin_add_overflow(Clock::now().time_since_epoch().count(), spanne, &ablauf)) {
    return std::nullopt;
  }
  return Clock::time_point(Clock::duration(ablauf));
}

std::string AblaufNichtDarstellbar(std::int64_t minuten) {
  return "--minutes " + std::to_string(minuten) +
         " ergibt einen Ablauf außerhalb des darstellbaren Zeitraums.";
}

}  // namespace marlox::zentrale
