// Shared libraries that only some commands need, opened when first used
// instead of when the program starts.
//
// Only the control-plane commands speak to PostgreSQL or need the
// cryptographic library; the node commands (`wanderung`, `logs`, run by a
// timer on every node) and the version answer would otherwise pay for
// mapping and relocating both libraries and their two dozen dependencies at
// every start. Each library is described by a table of its functions
// (libpq.h, libcrypto.h), typed from the library's own declarations and
// filled once with dlsym; our code calls through the table and defines none
// of the library's names, so the tests bind exactly as the shipped program.
#pragma once

#include <string>

#include "base/error.h"

namespace marlox::nachladen {

/// A library opened once (later calls return the same result); `handle` is
/// null when it cannot be loaded, and `fehler` says why.
struct Bibliothek {
  void* handle = nullptr;
  std::string fehler;
};
const Bibliothek& Laden(const char* soname);

/// The address of the function `name` of an opened library, or the error
/// "Die Bibliothek <soname> stellt <name> nicht bereit."
[[nodiscard]] Expected<void*> Symbol(const Bibliothek& b, const char* soname, const char* name);

/// Fills `table` with `names`, in the order of its members (all function
/// pointers). The first library or function that is missing is the error.
template <class Table, std::size_t N>
[[nodiscard]] Status Fuellen(Table& table, const char* soname, const char* const (&names)[N]) {
  static_assert(sizeof(Table) == N * sizeof(void*), "one name per member of the table");
  const Bibliothek& b = Laden(soname);
  if (b.handle == nullptr)
    return Error(std::string(soname) + " ließ sich nicht laden: " + b.fehler);
  void** slot = reinterpret_cast<void**>(&table);
  for (std::size_t i = 0; i < N; ++i) {
    Expected<void*> f = Symbol(b, soname, names[i]);
    if (!f) return f.error();
    slot[i] = *f;
  }
  return Status::Ok();
}

}  // namespace marlox::nachladen
