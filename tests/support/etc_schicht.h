// Test support: running the built marloxctl with its own view of /etc.
//
// The Control Plane commands read the fixed file /etc/marlox/control-plane.env
// and `panel cert` writes to /etc/marlox/panel by default. A test runs the
// binary in a private mount namespace in which /etc is overlaid with a layer
// in a temporary directory: the test's environment file is the only one the
// program sees (a real one on this machine stays hidden), and whatever the
// program writes under /etc lands in that layer.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/prozess.h"

namespace marlox::testing {

class EtcSchicht {
 public:
  EtcSchicht();

  /// True when this machine can give the program its own /etc (root with
  /// mount namespaces and overlayfs). Without it, `Run` still works as long
  /// as no real environment file exists and the test writes none.
  static bool Isoliert();
  /// True when `Run` gives a faithful result here.
  bool Nutzbar() const { return Isoliert() || !real_env_file_; }

  /// The layer: "/etc/x" of the program is `Oben() + "/x"` after it wrote it.
  std::string Oben() const { return dir_ / "oben"; }

  /// Writes the environment file the program will see.
  void EnvDatei(const std::string& inhalt);

  /// Runs marloxctl with `args` and `env` in directory `cwd` (empty: the
  /// test's), under `umask`.
  RunOutcome Run(const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env,
                 const std::string& cwd = "", mode_t umask = 022) const;

 private:
  TempDir dir_;
  bool real_env_file_;
  bool env_file_written_ = false;
};

}  // namespace marlox::testing
