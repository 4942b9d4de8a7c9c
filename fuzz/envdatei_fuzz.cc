// The Control Plane's environment file of any shape, read from a memory file
// at a /proc path as the tool reads the real one.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "zentrale/einstellungen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("control-plane.env", 0);
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  const auto env = marlox::zentrale::EnvDateiLesen("/proc/self/fd/" + std::to_string(fd));
  for (const auto& [k, v] : env) {
    if (k.find('=') != std::string::npos || k.find('\n') != std::string::npos) abort();
    if (!v.empty() && (v.front() == '"' || v.back() == '"')) abort();
    (void)marlox::zentrale::Einstellung(env, k, "standard");
  }
  return 0;
}
