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
#include <type_traits>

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

/// The library `soname`, opened; or the error "<soname> ließ sich nicht
/// laden: <reason>".
[[nodiscard]] Expected<const Bibliothek*> Oeffnen(const char* soname);

/// Sets `slot`, a member of a table, to the function `name` of the opened
/// library, or says that the library lacks it.
template <class F>
[[nodiscard]] Status Binden(const Bibliothek& b, const char* soname, const char* name, F& slot) {
  static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>,
                "a table holds function pointers");
  Expected<void*> f = Symbol(b, soname, name);
  if (!f) return f.error();
  // dlsym hands out functions as object pointers; POSIX guarantees the round trip.
  slot = reinterpret_cast<F>(*f);
  return Status::Ok();
}

}  // namespace marlox::nachladen
