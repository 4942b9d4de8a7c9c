// Test support of the `logs` end-to-end tests: test directories seen by the
// real binary at the real fixed paths inside a private mount namespace, and
// the binary run there, also behind another program (strace).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/prozess.h"

namespace marlox::logrotate::namensraum {

namespace mt = marlox::testing;

/// Test directories that appear at real paths inside the namespace. A target
/// that does not exist on this machine is reached by binding over its nearest
/// existing parent a directory that holds the rest of the path.
class Ueberlagerung {
 public:
  explicit Ueberlagerung(const mt::TempDir& t, std::string name = "bind")
      : t_(t), name_(std::move(name)) {}

  /// The test directory that the process sees as `ziel`.
  std::string Hinzu(const std::string& ziel) {
    namespace fs = std::filesystem;
    fs::path vorhanden = ziel;
    while (!fs::exists(vorhanden)) vorhanden = vorhanden.parent_path();
    const std::string quelle = t_ / (name_ + std::to_string(binds_.size()));
    fs::create_directories(quelle);
    binds_.push_back({quelle, vorhanden.string()});
    const std::string drin = quelle + "/" + fs::relative(ziel, vorhanden).string();
    fs::create_directories(drin);
    return fs::path(drin).lexically_normal().string();
  }
  const std::vector<mt::Bind>& binds() const { return binds_; }

 private:
  const mt::TempDir& t_;
  std::string name_;
  std::vector<mt::Bind> binds_;
};

/// Runs `vorsatz` (a program and its arguments, which then runs what
/// follows it) with the built marloxctl and `args` in a private mount
/// namespace with `binds`; an empty `vorsatz` runs marloxctl itself.
inline mt::RunOutcome ImNamensraum(const std::vector<mt::Bind>& binds,
                                   const std::vector<std::string>& vorsatz,
                                   const std::vector<std::string>& args) {
  return mt::RunMarloxctlWithBinds(binds, args, {}, false, vorsatz);
}

}  // namespace marlox::logrotate::namensraum
