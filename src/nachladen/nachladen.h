// Shared libraries that only some commands need, loaded when first used
// instead of when the program starts (see libpq.cc and libcrypto.cc).
#pragma once

#include <string>

namespace marlox::nachladen {

/// A library opened on first use; `handle` is null when it cannot be loaded.
struct Bibliothek {
  void* handle = nullptr;
  std::string fehler;  ///< why it could not be loaded
};

/// Opens `soname` once (later calls return the same result).
const Bibliothek& Laden(const char* soname);

/// The function `name` of the library `soname`. A library or function that
/// is missing ends the program with status 1 and a message: the command
/// cannot do its work without it.
void* Symbol(const char* soname, const char* name);

/// Calls the library's function of the same name and type as `decl`.
template <class F>
F Funktion(F /*decl*/, const char* soname, const char* name) {
  return reinterpret_cast<F>(Symbol(soname, name));
}

}  // namespace marlox::nachladen
