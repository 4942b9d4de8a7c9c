#include "nachladen/libpq.h"

#include "nachladen/nachladen.h"

namespace marlox::nachladen {
namespace {

constexpr const char* kBibliothek = "libpq.so.5";

/// The table itself: filled once, from the one thread of the program.
Libpq& tabelle() {
  static Libpq t;
  return t;
}

/// Every member of the table, or the first library or function that is missing.
Status fuellen() {
  Expected<const Bibliothek*> b = Oeffnen(kBibliothek);
  if (!b) return b.error();
  Status s;
#define MARLOX_BINDEN(name) \
  if (s.ok()) s = Binden(**b, kBibliothek, #name, tabelle().name);
  MARLOX_LIBPQ_FUNKTIONEN(MARLOX_BINDEN)
#undef MARLOX_BINDEN
  return s;
}

}  // namespace

Expected<const Libpq*> LibpqLaden() {
  static const Status geladen = fuellen();
  if (!geladen.ok()) return Fail(geladen.error());
  return &tabelle();
}

const Libpq& Pq() { return tabelle(); }

}  // namespace marlox::nachladen
