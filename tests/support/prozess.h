// Test support: running programs (above all the built marloxctl) as
// processes with exact bytes in and out, temporary directories, and fake
// outside programs on PATH.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marlox::testing {

struct RunSpec {
  std::vector<std::string> argv;  ///< argv[0] is the program path
  /// Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  bool merge_streams = false;  ///< standard error into the standard-output pipe
  std::string cwd;             ///< empty: inherit
  std::string input;           ///< written to standard input
};

struct RunOutcome {
  int status = -1;  ///< exit status, -1 when killed by a signal
  int signal = 0;   ///< the signal that ended it
  std::string out;  ///< standard output (both streams when merged)
  std::string err;
};

RunOutcome RunProcess(const RunSpec& aufruf);

/// Runs the built marloxctl with `args`.
RunOutcome RunMarloxctl(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env = {},
                        bool merge_streams = false);

/// A bind mount for `RunInMountNamespace`: `source` appears at `target`.
struct Bind {
  std::string source;
  std::string target;
};

/// True when this process may make a private mount namespace (root with
/// CAP_SYS_ADMIN); tests of fixed system paths skip otherwise. In a chroot,
/// where "/" is no mount point, the namespace makes it one (support/namensraum).
bool MountNamespacesAvailable();

/// Why there is no private mount namespace here, as support/namensraum
/// --grund says (no root, the kernel refuses, a chroot whose mounts would
/// show outside); empty when there is one.
std::string MountNamespaceReason();

/// The program that runs its arguments in a private mount namespace, in
/// place of `unshare -m --propagation private` (support/namensraum).
std::string PrivateMountNamespace();

/// Runs marloxctl in a private mount namespace in which /run is an empty
/// tmpfs (with /run/marlox made) and then each source is bound over its
/// target, so the real binary reads test files at its real paths.
/// A non-empty `vorsatz` (a program and its arguments, such as strace) runs
/// first and is handed marloxctl and `args`.
RunOutcome RunMarloxctlWithBinds(const std::vector<Bind>& binds,
                                 const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env = {},
                                 bool merge_streams = false,
                                 const std::vector<std::string>& vorsatz = {});

/// `text` with the process id taken out of every temporary file's name
/// (".marlox-neu.4711" becomes ".marlox-neu"), for comparing the messages of
/// a run whose id the test does not know.
std::string TempNamesUnnumbered(std::string text);

/// A temporary directory removed with all its content at the end of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes a file (parents created), with `mode`.
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);
/// The content of a file, or "" when there is none (a call log that no fake
/// program has written to yet).
std::string ReadFileIfAny(const std::string& path);

/// Makes `depth` nested directories "d" below `top` (made too), a file "f"
/// in every hundredth, holding at most two descriptors at a time: a tree
/// deeper than any path may be long.
void MakeDeepChain(const std::string& top, int depth);

/// Writes an executable /bin/sh script `dir/name` with `body` after the "#!" line.
void WriteScript(const std::string& dir, const std::string& name, const std::string& body);

/// Writes a fake program `dir/name` that first appends its call ("<name>
/// <args>" and a line feed) to `log`, then runs `body`.
void WriteLoggingScript(const std::string& dir, const std::string& name, const std::string& log,
                        const std::string& body);

/// PATH with `dir` in front of this process's PATH.
std::string PathWith(const std::string& dir);

/// Sets this process's PATH for the lifetime of the object and then puts the
/// earlier value (or its absence) back, so a test's fake programs stay its own.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace marlox::testing
