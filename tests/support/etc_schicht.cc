/*
 * Starts marloxctl through a small shell script that overlays /etc inside a private mount
 * namespace, so what the program reads and writes there goes through a temporary layer. Isoliert
 * probes whether that works; Run uses the overlay if so and otherwise starts the binary with only
 * the umask set. EnvDatei and Run share a flag that tells whether the test supplied its own
 * environment file.
 */
#include "support/etc_schicht.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace marlox::testing {
namespace {

constexpr const char* kEnvDatei = "/etc/marlox/control-plane.env";

// sh -c: overlay /etc with "$1" (upper) and "$2" (work), set the umask "$3",
// then run the rest.
constexpr const char* kSkript =
    "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1,workdir=$2\" /etc || exit 99; "
    "umask \"$3\"; shift 3; exec \"$@\"";

// Pads to three digits for the shell's umask: 022 gives "022", 0 gives "000".
std::string oktal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03o", static_cast<unsigned>(m));
  return buf;
}

}  // namespace

bool EtcSchicht::Isoliert() {
  // The static makes the probe run once per process. It goes through kSkript with `true` as the
  // program, so status 0 means the overlay mount itself succeeded.
  static const bool ok = [] {
    if (!MountNamespacesAvailable()) return false;
    TempDir t;
    std::filesystem::create_directories(t / "oben");
    std::filesystem::create_directories(t / "arbeit");
    RunSpec aufruf;
    aufruf.argv = {PrivateMountNamespace(),
                   "sh",
                   "-c",
                   kSkript,
                   "sh",
                   t / "oben",
                   t / "arbeit",
                   "022",
                   "true"};
    return RunProcess(aufruf).status == 0;
  }();
  return ok;
}

EtcSchicht::EtcSchicht() : real_env_file_(::access(kEnvDatei, F_OK) == 0) {
  std::filesystem::create_directories(dir_ / "oben/marlox");
  std::filesystem::create_directories(dir_ / "arbeit");
  // Opaque: a real /etc/marlox of this machine (its panel files) stays hidden too.
  ::setxattr((Oben() + "/marlox").c_str(), "trusted.overlay.opaque", "y", 1, 0);
}

void EtcSchicht::EnvDatei(const std::string& inhalt) {
  if (!Isoliert()) throw std::runtime_error("no private /etc on this machine");
  WriteFile(Oben() + "/marlox/control-plane.env", inhalt, 0600);
  // Keeps Run from replacing this file with its empty one.
  env_file_written_ = true;
}

RunOutcome EtcSchicht::Run(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::string& cwd, mode_t umask) const {
  RunSpec aufruf;
  aufruf.env = env;
  aufruf.cwd = cwd;
  if (Isoliert()) {
    // An empty file hides a real one; to the program it is the same as none.
    if (!env_file_written_) WriteFile(Oben() + "/marlox/control-plane.env", "", 0600);
    // "sh" is $0, the layer $1, the work directory $2, the umask $3; after `shift 3` the binary
    // and `args` remain as "$@".
    aufruf.argv = {PrivateMountNamespace(), "sh",         "-c",      kSkript, "sh", Oben(),
                   dir_ / "arbeit",         oktal(umask), MARLOX_BIN};
  } else {
    if (real_env_file_) throw std::runtime_error("a real environment file would be read");
    aufruf.argv = {"sh", "-c", "umask \"$1\"; shift; exec \"$@\"", "sh", oktal(umask), MARLOX_BIN};
  }
  aufruf.argv.insert(aufruf.argv.end(), args.begin(), args.end());
  RunOutcome o = RunProcess(aufruf);
  // kSkript exits with 99 when the mount fails, before the program starts.
  if (o.status == 99) throw std::runtime_error("overlay of /etc failed: " + o.err);
  return o;
}

}  // namespace marlox::testing
