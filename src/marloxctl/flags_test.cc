#include "marloxctl/flags.h"

#include <gtest/gtest.h>

#include "marloxctl/optionen.h"
#include "support/usage.h"

namespace marlox::cli {
namespace {

TEST(ParseInt, GoSyntaxWithBasePrefixesAndUnderscores) {
  struct Case {
    const char* in;
    std::int64_t want;
  };
  // Covers each base in turn. "010" is octal 8, "0_7" shows that the leading 0 counts as a digit
  // before an underscore, and the last two rows are the exact ends of the signed range.
  const Case ok[] = {
      {"0", 0},
      {"15", 15},
      {"+7", 7},
      {"-7", -7},
      {"010", 8},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : ok) {
    const auto v = ParseInt(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(*v, c.want) << c.in;
  }
  // The kind of error matters as much as the refusal, since it selects the wording of the option
  // message. "08" fails because 8 is no octal digit. 9223372036854775808 still fits the unsigned
  // core and is refused only by the signed bound.
  const std::pair<const char*, IntError> bad[] = {
      {"", IntError::kParse},
      {"+", IntError::kParse},
      {"-", IntError::kParse},
      {"abc", IntError::kParse},
      {"08", IntError::kParse},
      {"0x", IntError::kParse},
      {"_1", IntError::kParse},
      {"1_", IntError::kParse},
      {"1__0", IntError::kParse},
      {"0b2", IntError::kParse},
      {"1.5", IntError::kParse},
      {" 1", IntError::kParse},
      {"9223372036854775808", IntError::kRange},
      {"-9223372036854775809", IntError::kRange},
      {"0xffffffffffffffffff", IntError::kRange},
  };
  for (const auto& [in, want] : bad) {
    const auto v = ParseInt(in);
    // Must be an ASSERT: reading the error of a result that holds a value is undefined.
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error(), want) << in;
  }
}

// The minutes column is 60 wherever no row sets it, which is the default the token options
// declare.
TEST(FlagSet, ParsesValuesAndReportsEachFailure) {
  struct Case {
    Args args;
    FlagSet::Outcome outcome;
    std::string message;
    std::string hostname;
    std::int64_t minutes;
    std::size_t rest;
  };
  using O = FlagSet::Outcome;
  // The refusal quotes only the first remaining argument, so rows with different leftovers share
  // one expected text.
  const std::string kWort = "\"wort\" wird nicht verstanden. Es wurde nichts verändert.";
  const std::string kStrich = "\"-\" wird nicht verstanden. Es wurde nichts verändert.";
  const std::string kNachStrichen =
      "\"--hostname\" wird nicht verstanden. Es wurde nichts verändert.";
  // The last number counts the arguments left over. A lone "-" is among them, giving 3 for "-",
  // "--hostname", "a"; a "--" is not, giving 2 for the same list behind it.
  const Case cases[] = {
      {{}, O::kOk, "", "", 60, 0},
      {{"--hostname", "web1", "-minutes=5"}, O::kOk, "", "web1", 5, 0},
      {{"--hostname=a=b"}, O::kOk, "", "a=b", 60, 0},
      {{"--hostname", "-x"}, O::kOk, "", "-x", 60, 0},  // the next argument is the value
      {{"--hostname", "a", "--hostname", "b"}, O::kOk, "", "b", 60, 0},
      // Where parsing stops, what remains is refused, named by its first word.
      {{"wort", "--hostname", "a"}, O::kUnread, kWort, "", 60, 3},
      {{"--hostname", "a", "wort"}, O::kUnread, kWort, "a", 60, 1},
      {{"-", "--hostname", "a"}, O::kUnread, kStrich, "", 60, 3},
      {{"--", "--hostname", "a"}, O::kUnread, kNachStrichen, "", 60, 2},
      {{"--", "wort"}, O::kUnread, kWort, "", 60, 1},
      {{"--hostname", "a", "--"}, O::kOk, "", "a", 60, 0},  // a "--" that ends them is fine
      {{"--"}, O::kOk, "", "", 60, 0},
      {{"--dry-run", "wort"}, O::kFail, "flag provided but not defined: -dry-run", "", 60, 0},
      {{"--help", "wort"}, O::kHelp, "", "", 60, 0},
      {{"wort", "--help"}, O::kUnread, kWort, "", 60, 2},
      {{"--minutes", "0x10"}, O::kOk, "", "", 16, 0},
      {{"-h"}, O::kHelp, "", "", 60, 0},
      {{"--help"}, O::kHelp, "", "", 60, 0},
      {{"-help=1"}, O::kHelp, "", "", 60, 0},
      {{"--nix"}, O::kFail, "flag provided but not defined: -nix", "", 60, 0},
      {{"--hostname"}, O::kFail, "flag needs an argument: -hostname", "", 60, 0},
      {{"---x"}, O::kFail, "bad flag syntax: ---x", "", 60, 0},
      {{"-=x"}, O::kFail, "bad flag syntax: -=x", "", 60, 0},
      {{"--minutes", "zehn"},
       O::kFail,
       "invalid value \"zehn\" for flag -minutes: parse error",
       "",
       60,
       0},
      {{"--minutes=99999999999999999999"},
       O::kFail,
       "invalid value \"99999999999999999999\" for flag -minutes: value out of range",
       "",
       60,
       0},
  };
  // Options and parser are built anew for each row, so no value or leftover carries over from the
  // row before.
  for (const Case& c : cases) {
    TokenOptionen o;
    FlagSet fs = TokenSatz(o);
    const auto p = fs.TryParse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.message, c.message) << label;
    // After help or a failure the parser returns before it stores the leftovers, so the last three
    // columns of those rows are placeholders that nothing compares.
    if (c.outcome != O::kOk && c.outcome != O::kUnread) continue;
    EXPECT_EQ(o.hostname, c.hostname) << label;
    EXPECT_EQ(o.minutes, c.minutes) << label;
    EXPECT_EQ(fs.Rest().size(), c.rest) << label;
  }
}

// A switch is set by its name alone and never takes the next argument as
// its value: a word after it is left, and refused like any other.
TEST(FlagSet, SwitchTakesAValueOnlyAfterEquals) {
  using O = FlagSet::Outcome;
  const std::string kJetzt = "\"jetzt\" wird nicht verstanden. Es wurde nichts verändert.";
  const std::string kFalse = "\"false\" wird nicht verstanden. Es wurde nichts verändert.";
  const struct {
    Args args;
    O outcome;
    std::string message;
    bool json;
  } cases[] = {
      {{}, O::kOk, "", false},
      {{"--json"}, O::kOk, "", true},
      {{"-json"}, O::kOk, "", true},
      {{"--json", "--json=false"}, O::kOk, "", false},
      {{"--json=0", "-json=T"}, O::kOk, "", true},
      {{"--json=True"}, O::kOk, "", true},
      {{"--json", "jetzt"}, O::kUnread, kJetzt, true},
      {{"--json", "false"}, O::kUnread, kFalse, true},
      {{"jetzt"}, O::kUnread, kJetzt, false},
      {{"--json=ja"}, O::kFail, "invalid boolean value \"ja\" for -json: parse error", false},
      {{"--json="}, O::kFail, "invalid boolean value \"\" for -json: parse error", false},
      {{"--jsn"}, O::kFail, "flag provided but not defined: -jsn", false},
      {{"--json", "--help"}, O::kHelp, "", true},
  };
  for (const auto& c : cases) {
    StatusOptionen o;
    FlagSet fs = StatusSatz(o);
    const auto p = fs.TryParse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.message, c.message) << label;
    if (c.outcome != O::kFail) {
      EXPECT_EQ(o.json, c.json) << label;
    }
  }
}

TEST(FlagSet, UsageListsOptionsInByteOrderWithDefaults) {
  TokenOptionen t;
  EXPECT_EQ(TokenSatz(t).Usage(), testing::kTokenUsage);
  CertOptionen c;
  EXPECT_EQ(CertSatz(c).Usage(), testing::kCertUsage);
  RoleOptionen r;
  EXPECT_EQ(RoleSatz(r).Usage(), testing::kRoleUsage);
  StatusOptionen s;
  EXPECT_EQ(StatusSatz(s).Usage(), testing::kStatusUsage);
  // A switch that is on unless switched off says so; one that is off does not.
  bool an = false;
  FlagSet fs("x");
  fs.Bool("an", &an, true, "Hilfe");
  EXPECT_EQ(fs.Usage(), "Usage of x:\n  -an\n    \tHilfe (default true)\n");
  EXPECT_TRUE(an);
}

}  // namespace
}  // namespace marlox::cli
