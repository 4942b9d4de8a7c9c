/*
 * Opens shared libraries at run time and finds their functions by name. Oeffnen turns the outcome
 * that Laden caches into a pointer or an error, and its success is what gives Symbol a usable
 * handle.
 */
#include "nachladen/nachladen.h"

#include <dlfcn.h>

#include <map>
#include <string_view>

namespace marlox::nachladen {

const Bibliothek& Laden(const char* soname) {
  // Filled only on first use of each library, from one thread.
  static std::map<std::string, Bibliothek, std::less<>> geladen;
  const auto it = geladen.find(std::string_view(soname));
  if (it != geladen.end()) return it->second;
  Bibliothek b;
  b.handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (b.handle == nullptr) {
    const char* e = dlerror();
    b.fehler = e != nullptr ? e : soname;
  }
  // Failures are cached too, so dlopen is not tried again for that name. Map entries stay put, so
  // references handed out earlier survive later insertions.
  return geladen.emplace(soname, std::move(b)).first->second;
}

Expected<const Bibliothek*> Oeffnen(const char* soname) {
  const Bibliothek& b = Laden(soname);
  if (b.handle == nullptr) return Fail(std::string(soname) + " ließ sich nicht laden: " + b.fehler);
  return &b;
}

Expected<void*> Symbol(const Bibliothek& b, const char* soname, const char* name) {
  void* f = dlsym(b.handle, name);
  if (f == nullptr) {
    return Fail(std::string("Die Bibliothek ") + soname + " stellt " + name + " nicht bereit.");
  }
  return f;
}

}  // namespace marlox::nachladen
