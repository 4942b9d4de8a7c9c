// The command line as operators and scripts meet it: exact bytes on both
// streams and the exit status of the built binary.
#include <gtest/gtest.h>

#include "support/prozess.h"

namespace marlox {
namespace {

using testing::RunMarloxctl;

const std::string kUsage =
    "marloxctl 26.12.12.1\n"
    "\n"
    "Aufrufe:\n"
    "  marloxctl auth emergency-token --user <name> [--minutes 15]\n"
    "        Erzeugt ein Einmal-Token fuer den Notzugang. Jede Verwendung erzeugt\n"
    "        einen Audit-Eintrag.\n"
    "\n"
    "  marloxctl auth unlock --user <name>\n"
    "        Hebt eine Kontosperre nach zu vielen Fehlversuchen auf.\n"
    "\n"
    "  marloxctl node token [--hostname <name>] [--roles web,db] [--minutes 60]\n"
    "        Erzeugt ein Bootstrap-Token fuer die Anmeldung eines Agents.\n"
    "  marloxctl node role --hostname <name> [--add dns] [--remove dns]\n"
    "        Aendert die Rollen eines angemeldeten Nodes.\n"
    "\n"
    "\n"
    "  marloxctl panel cert --out /etc/marlox/panel\n"
    "        Schreibt Zertifikat, Schluessel und CA der Control Plane in Dateien,\n"
    "        damit nginx das Panel ueber HTTPS ausliefern kann.\n"
    "\n"
    "  marloxctl status\n"
    "        Zeigt Nodes, Subscriptions und Domains.\n"
    "\n"
    "  marloxctl wanderung <kennung>\n"
    "        Fuehrt eine Wanderung von Hand aus (Plan 010 Abschnitt 3). Notweg fuer\n"
    "        einen Node, den die Control Plane gerade nicht erreicht -- im\n"
    "        Normalfall laufen Wanderungen im Rollout. Ohne Kennung werden die\n"
    "        bekannten aufgezaehlt.\n"
    "\n"
    "  marloxctl logs aufraeumen\n"
    "        Entfernt die Protokolle, die logrotate nicht drehen kann: die von\n"
    "        WildFly selbst gedrehten Dateien und die Verzeichnisse geloeschter\n"
    "        Domains (Plan 032). Wird sonst von marlox-logs-aufraeumen.timer\n"
    "        aufgerufen; die Fristen stehen im Panel beim Node.\n";

TEST(Cli, WrongInvocationsPrintTheUsageWithStatusTwo) {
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
    EXPECT_EQ(r.out, "marloxctl 26.12.12.1\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST(Cli, OutputThatCannotBeWrittenIsNoSuccess) {
  testing::RunSpec aufruf;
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
  const std::string unlock_usage = "Usage of unlock:\n  -user string\n    \tBenutzername\n";
  const std::string token_usage =
      "Usage of token:\n"
      "  -hostname string\n    \tHostname des Nodes\n"
      "  -minutes int\n    \tGültigkeit in Minuten (default 60)\n"
      "  -roles string\n    \tRollen, kommagetrennt: web,db,dns,mail,backup (default \"web\")\n";
  const std::string et_usage =
      "Usage of emergency-token:\n"
      "  -minutes int\n    \tGültigkeit in Minuten (default 15)\n"
      "  -user string\n    \tBenutzername\n";
  const std::string cert_usage =
      "Usage of cert:\n  -out string\n    \tZielverzeichnis (default \"/etc/marlox/panel\")\n";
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
