#include "nachladen/libcrypto.h"

#include "base/output.h"
#include "nachladen/nachladen.h"

namespace marlox::nachladen {
namespace {

constexpr const char* kNamen[] = {
#define MARLOX_NAME(name) #name,
    MARLOX_LIBCRYPTO_FUNKTIONEN(MARLOX_NAME)
#undef MARLOX_NAME
};

}  // namespace

const Libcrypto& Crypto() {
  // Loaded once, from the one thread of the program.
  static Libcrypto tabelle;
  static const Status geladen = Fuellen(tabelle, "libcrypto.so.3", kNamen);
  if (!geladen.ok()) {
    out::PrintErr(geladen.message() + "\n");
    out::Exit(1);
  }
  return tabelle;
}

}  // namespace marlox::nachladen
