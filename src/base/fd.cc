/*
 * Writes a whole buffer by cutting off what each call accepted until nothing is left.
 */
#include "base/fd.h"

#include <cerrno>

namespace marlox {

int WriteAll(int fd, std::string_view data, const std::atomic<bool>* stop) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // The interrupted call wrote nothing, so a retry sends no byte twice.
      if (errno == EINTR && (stop == nullptr || !stop->load())) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace marlox
