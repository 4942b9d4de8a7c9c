// The command line as operators and scripts meet it: exact bytes on both
// streams and the exit status of the built binary.
#include <gtest/gtest.h>

#include "support/prozess.h"
#include "support/usage.h"

namespace marlox {
namespace {

using testing::kUsage;
using testing::RunMarloxctl;

// Each test starts the program with a list of words and pins which stream answers and with what
// status. A wrong command gets the general usage on stderr with status 2, while the help of a
// single option set also goes to stderr but ends with 0. Option errors put one line before that
// set's usage. Only the version answer is expected on stdout.
TEST(Cli, WrongInvocationsPrintTheUsageWithStatusTwo) {
  // Words must match exactly: another case, a shortened word or an empty one is refused, and so is
  // a group without its subcommand. Even a top-level --help counts as wrong here.
  const std::vector<std::vector<std::string>> cases = {
      {},         {"--help"},   {"help"},          {"-h"},   {"Status"},        {""},
      {"versio"}, {"auth"},     {"auth", "reset"}, {"node"}, {"node", "Token"}, {"panel", "key"},
      {"panel"},  {"auth", ""},
  };
  for (const auto& args : cases) {
    const auto r = RunMarloxctl(args);
    const std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, 2) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, kUsage) << label;
  }
}

TEST(Cli, VersionAnswerIgnoresFurtherWords) {
  for (const std::string word : {"version", "--version", "-v"}) {
    const auto r = RunMarloxctl({word, "noch", "--mehr"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "marloxctl " MARLOX_VERSION "\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST(Cli, OutputThatCannotBeWrittenIsNoSuccess) {
  testing::RunSpec aufruf;
  // The word after the script becomes $0, so the binary's path needs no quoting inside it. exec
  // replaces the shell, so the status is the program's own. Writes to /dev/full fail for lack of
  // space.
  aufruf.argv = {"sh", "-c", std::string("exec \"$0\" version > /dev/full"), MARLOX_BIN};
  const auto r = testing::RunProcess(aufruf);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Die Ausgabe ließ sich nicht schreiben: write /dev/stdout: no space left on device\n");
}

TEST(Cli, OptionSetHelpAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string unlock_usage = testing::kUnlockUsage;
  const std::string token_usage = testing::kTokenUsage;
  const std::string et_usage = testing::kEmergencyTokenUsage;
  const std::string cert_usage = testing::kCertUsage;
  // One or two dashes are equal, but three are a syntax error, and messages name the flag with one
  // dash however it was typed. 0x8000000000000000 is 2^63, one more than a signed 64-bit integer
  // holds, so it is out of range rather than a parse error.
  const Case cases[] = {
      {{"auth", "unlock", "-h"}, 0, unlock_usage},
      {{"auth", "unlock", "--help"}, 0, unlock_usage},
      {{"auth", "emergency-token", "-help"}, 0, et_usage},
      {{"panel", "cert", "--h"}, 0, cert_usage},
      {{"node", "token", "--minutes", "abc"},
       2,
       "invalid value \"abc\" for flag -minutes: parse error\n" + token_usage},
      {{"node", "token", "--minutes=1e3"},
       2,
       "invalid value \"1e3\" for flag -minutes: parse error\n" + token_usage},
      {{"auth", "emergency-token", "--minutes", "0x8000000000000000"},
       2,
       "invalid value \"0x8000000000000000\" for flag -minutes: value out of range\n" + et_usage},
      {{"auth", "unlock", "--name", "x"},
       2,
       "flag provided but not defined: -name\n" + unlock_usage},
      {{"auth", "unlock", "--user"}, 2, "flag needs an argument: -user\n" + unlock_usage},
      {{"panel", "cert", "---out"}, 2, "bad flag syntax: ---out\n" + cert_usage},
  };
  for (const Case& c : cases) {
    const auto r = RunMarloxctl(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

}  // namespace
}  // namespace marlox
