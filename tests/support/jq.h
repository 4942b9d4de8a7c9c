// Test support: jq, the JSON parser of the Debian package (installed by
// scripts/setup), run over a document the binary wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/prozess.h"

namespace marlox::testing {

inline constexpr char kJq[] = "/usr/bin/jq";

/// The output of jq with `args` over `doc`; a document jq cannot read, or a
/// missing jq, fails the test.
inline std::string Jq(const std::vector<std::string>& args, const std::string& doc) {
  if (!std::filesystem::exists(kJq)) {
    ADD_FAILURE() << kJq << " is missing: scripts/setup installs the package jq";
    return "";
  }
  RunSpec s;
  s.argv = {kJq};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.input = doc;
  const RunOutcome r = RunProcess(s);
  EXPECT_EQ(r.status, 0) << "jq " << ::testing::PrintToString(args) << ": " << r.err << "\n" << doc;
  return r.out;
}

}  // namespace marlox::testing
