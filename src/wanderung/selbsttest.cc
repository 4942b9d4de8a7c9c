#include <chrono>

#include "base/text.h"
#include "osrelease/osrelease.h"
#include "shell/shell.h"
#include "wanderung/intern.h"
#include "wanderung/schritte.h"
#include "wanderung/wanderung.h"

namespace marlox::wanderung::detail {

std::string_view architektur() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
#error "unknown architecture"
#endif
}

Report selbsttest(const osrelease::Pfade& p, const Lauf& lauf) {
  using namespace std::chrono_literals;
  const auto [id, codename] = osrelease::IDUndCodename(p);
  Report r = lauf.Bericht();
  r.Line("Distribution: " + id + " " + codename);
  r.Line("Architektur:  " + std::string(architektur()));
  const shell::Result uname = shell::Run(10s, "uname", {"-r"}, lauf.OhneAnzeige());
  if (uname.OK()) {
    r.Line("Kernel:       " + std::string(text::TrimSpace(uname.Stdout)));
  } else {
    r.Line("Kernel:       nicht ermittelbar -- " + std::string(text::TrimSpace(uname.Output())));
  }
  r.Line("Es wurde nichts verändert.");
  return r;
}

}  // namespace marlox::wanderung::detail
