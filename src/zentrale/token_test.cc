#include "zentrale/token.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

namespace marlox::zentrale {
namespace {

TEST(Hostname, IsNeverEmpty) { EXPECT_FALSE(hostname().empty()); }

/// Whether `hostname` reports `name` in a UTS namespace of its own with that
/// name; nullopt when no such namespace can be made here.
std::optional<bool> hostnameUnter(const std::string& name) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) _exit(2);
    _exit(hostname() == name ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  if (WEXITSTATUS(status) == 2) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

TEST(Hostname, NamesUpToTheKernelsLimitAreReportedWhole) {
  for (const std::string& name : {std::string("n"), std::string(HOST_NAME_MAX, 'h')}) {
    const auto same = hostnameUnter(name);
    if (!same) GTEST_SKIP() << "no UTS namespace for this test";
    EXPECT_TRUE(*same) << name.size() << " characters";
  }
}

}  // namespace
}  // namespace marlox::zentrale
