#include "nachladen/libcrypto.h"

#include "nachladen/nachladen.h"

namespace marlox::nachladen {
namespace {

constexpr const char* kBibliothek = "libcrypto.so.3";

/// Every member of `t`, or the first library or function that is missing.
Status fuellen(Libcrypto& t) {
  Expected<const Bibliothek*> b = Oeffnen(kBibliothek);
  if (!b) return b.error();
  Status s;
#define MARLOX_BINDEN(name) \
  if (s.ok()) s = Binden(**b, kBibliothek, #name, t.name);
  MARLOX_LIBCRYPTO_FUNKTIONEN(MARLOX_BINDEN)
#undef MARLOX_BINDEN
  return s;
}

}  // namespace

Expected<const Libcrypto*> LibcryptoLaden() {
  // Loaded once, from the one thread of the program.
  static Libcrypto tabelle;
  static const Status geladen = fuellen(tabelle);
  if (!geladen.ok()) return Fail(geladen.error());
  return &tabelle;
}

}  // namespace marlox::nachladen
