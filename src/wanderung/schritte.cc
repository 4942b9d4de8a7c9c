// The registry of this version's migration steps: one registration each.
#include "wanderung/wanderung.h"

namespace marlox::wanderung::detail {
namespace {

Register build() {
  Register reg;
  anmelden(reg, {"W-001-selbsttest",
                 "Prüft den Weg von der Control Plane bis zum Node und meldet, worauf er läuft.",
                 true, selbsttest});
  return reg;
}

const Register kRegister = build();

}  // namespace

const Register& registry() { return kRegister; }

}  // namespace marlox::wanderung::detail
