// Test support: one case of a Control Plane command, run as a process
// against a fresh test database and with its own /etc (see etc_schicht.h).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/etc_schicht.h"
#include "support/pg.h"
#include "support/prozess.h"

namespace marlox::testing {

using Env = std::map<std::string, std::optional<std::string>>;

class CpFall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!etc.Nutzbar()) GTEST_SKIP() << "/etc/marlox/control-plane.env exists and cannot be hidden";
  }

  /// The database settings of `db`, with `extra` on top.
  Env Umgebung(const Env& extra = {}) const {
    Env env = db.Env();
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  RunOutcome Run(const std::vector<std::string>& args, const Env& extra = {},
                 const std::string& cwd = "", mode_t umask = 022) const {
    return etc.Run(args, Umgebung(extra), cwd, umask);
  }

  /// Settings that point at a database server that is not there.
  Env KeinServer() const {
    return {{"MARLOX_DB_URL", "postgresql:///marlox?host=" + leer.path() + "&port=1"}};
  }

  TestDb db;
  EtcSchicht etc;
  TempDir leer;
};

}  // namespace marlox::testing
