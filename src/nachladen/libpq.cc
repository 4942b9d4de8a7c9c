#include "nachladen/libpq.h"

#include "base/output.h"
#include "nachladen/nachladen.h"

namespace marlox::nachladen {
namespace {

constexpr const char* kBibliothek = "libpq.so.5";
constexpr const char* kNamen[] = {
#define MARLOX_NAME(name) #name,
    MARLOX_LIBPQ_FUNKTIONEN(MARLOX_NAME)
#undef MARLOX_NAME
};

}  // namespace

Expected<const Libpq*> LibpqLaden() {
  // Loaded once, from the one thread of the program.
  static Libpq tabelle;
  static const Status geladen = Fuellen(tabelle, kBibliothek, kNamen);
  if (!geladen.ok()) return Fail(geladen.error());
  return &tabelle;
}

const Libpq& Pq() {
  Expected<const Libpq*> t = LibpqLaden();
  if (!t) {
    out::PrintErr(t.error().message() + "\n");
    out::Exit(1);
  }
  return **t;
}

}  // namespace marlox::nachladen
