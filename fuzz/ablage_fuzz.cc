// The retention file of any shape, read from a memory file at a /proc path as
// the cleanup reads the real one, then normalised: normalising twice changes
// nothing more, and the ranges hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "logrotate/logrotate.h"

namespace {

bool same(const marlox::logrotate::Config& a, const marlox::logrotate::Config& b) {
  return a.Enabled == b.Enabled && a.KeepDays == b.KeepDays && a.Compress == b.Compress &&
         a.MaxMB == b.MaxMB && a.JournalKeepDays == b.JournalKeepDays &&
         a.WildflyKeepDays == b.WildflyKeepDays && a.Wurzeln == b.Wurzeln &&
         a.LogWurzel == b.LogWurzel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("protokolle.json", 0);
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  const auto ablage = marlox::logrotate::AblageLesen("/proc/self/fd/" + std::to_string(fd));
  if (!ablage) {
    if (ablage.error().message().empty()) abort();
    return 0;
  }
  for (const std::string& v : ablage->Verzeichnisse) {
    if (marlox::text::TrimSpace(v) != v) abort();
  }
  const auto n = ablage->Config.Normalisiert();
  if (!same(n.Normalisiert(), n)) abort();
  if (n.KeepDays < 1 || n.KeepDays > marlox::logrotate::kHoechstTage) abort();
  if (n.WildflyKeepDays < 0 || n.WildflyKeepDays > marlox::logrotate::kHoechstTage) abort();
  if (n.Protokollwurzel(marlox::logrotate::Pfade{}.standardwurzel).empty()) abort();
  return 0;
}
