// The planning of a connection's attempts and their share of the time,
// without a server.
#include <gtest/gtest.h>

#include <algorithm>

#include "pg/intern.h"

namespace marlox::pg {
namespace {

using namespace std::chrono_literals;

// Each row goes through `PlanAttempts` without its third argument, and the whole plan is compared.
// In the row where options and defaults meet, "db1" replaces "fallback" because the options are
// written into the map after the defaults, while port 7000 and the 5 s timeout survive because no
// option names them.
TEST(PlanAttempts, HostsAddressesPortsAndRounds) {
  struct Case {
    const char* what;
    // Filled by position, so a row with only options still needs `{}` for the defaults.
    ConnOptions options, defaults;
    // When true, `PlanAttempts` returns before it fills targets and rounds, so such a row must
    // expect both lists empty.
    bool whole;
    std::vector<Target> targets;
    // One round without a required kind is `{""}`, not an empty list: the round still counts as an
    // attempt, and `AttemptOptions` then leaves target_session_attrs out.
    std::vector<std::string> rounds;
    // Zero means that connect_timeout sets no bound. The value is worked out before the decision
    // on `whole`, so it is compared for those rows too.
    Clock::duration per_attempt;
  } cases[] = {
      {"one host", {{"host", "db1"}}, {}, false, {{"db1", "", ""}}, {""}, 0s},
      {"hosts paired with their ports",
       {{"host", "db1,db2"}, {"port", "5432,6432"}},
       {},
       false,
       {{"db1", "", "5432"}, {"db2", "", "6432"}},
       {""},
       0s},
      {"one port for every host",
       {{"host", "db1,db2"}, {"port", "6432"}},
       {},
       false,
       {{"db1", "", "6432"}, {"db2", "", "6432"}},
       {""},
       0s},
      {"host and address lists paired",
       {{"host", "a,b"}, {"hostaddr", "10.0.0.1,10.0.0.2"}},
       {},
       false,
       {{"a", "10.0.0.1", ""}, {"b", "10.0.0.2", ""}},
       {""},
       0s},
      {"prefer-standby is two rounds",
       {{"host", "db1"}, {"target_session_attrs", "prefer-standby"}},
       {},
       false,
       {{"db1", "", ""}},
       {"standby", "any"},
       0s},
      {"the defaults fill in, the options win",
       {{"host", "db1"}},
       {{"host", "fallback"}, {"port", "7000"}, {"connect_timeout", "5"}},
       false,
       {{"db1", "", "7000"}},
       {""},
       5s},
      {"an empty default counts as unset",
       {{"host", "db1"}},
       {{"port", ""}},
       false,
       {{"db1", "", ""}},
       {""},
       0s},
      {"connect_timeout below 2 is 2",
       {{"host", "h"}, {"connect_timeout", "1"}},
       {},
       false,
       {{"h", "", ""}},
       {""},
       2s},
      {"connect_timeout 0 is none",
       {{"host", "h"}, {"connect_timeout", "0"}},
       {},
       false,
       {{"h", "", ""}},
       {""},
       0s},
      {"connect_timeout negative is none",
       {{"host", "h"}, {"connect_timeout", "-3"}},
       {},
       false,
       {{"h", "", ""}},
       {""},
       0s},
      // What only libpq can judge goes to it whole.
      {"no host at all", {{"dbname", "x"}}, {}, true, {}, {}, 0s},
      {"a service file", {{"host", "h"}, {"service", "cp"}}, {}, true, {}, {}, 0s},
      {"lists that do not pair up",
       {{"host", "a,b"}, {"hostaddr", "10.0.0.1"}},
       {},
       true,
       {},
       {},
       0s},
      {"ports that do not pair up", {{"host", "a,b,c"}, {"port", "1,2"}}, {}, true, {}, {}, 0s},
  };
  for (const auto& c : cases) {
    auto plan = PlanAttempts(c.options, c.defaults);
    // ASSERT leaves the test here, since the lines below read a plan that an error does not hold;
    // the remaining rows then do not run.
    ASSERT_TRUE(plan) << c.what << ": " << plan.error().message();
    EXPECT_EQ(plan->whole, c.whole) << c.what;
    EXPECT_EQ(plan->targets, c.targets) << c.what;
    EXPECT_EQ(plan->rounds, c.rounds) << c.what;
    EXPECT_EQ(plan->per_attempt, c.per_attempt) << c.what;
    // A whole plan counts as one attempt although its target list is empty. Otherwise every target
    // is tried in every round: the prefer-standby row has 1 target and 2 rounds, which makes 2
    // attempts.
    EXPECT_EQ(plan->Attempts(), c.whole ? 1 : c.targets.size() * c.rounds.size()) << c.what;
  }
}

// A preferred kind is two rounds like libpq's prefer-standby: that kind
// first, then any server; "any" or no kind leaves nothing to prefer.
TEST(PlanAttempts, PreferredKindIsAFirstRound) {
  struct Case {
    const char* kind;
    // Matters only for a named kind other than "any"; prefer-standby gets its two rounds even with
    // false.
    bool prefer;
    std::vector<std::string> rounds;
  } cases[] = {
      {"read-write", true, {"read-write", "any"}},
      {"read-only", true, {"read-only", "any"}},
      {"read-write", false, {"read-write"}},
      {"any", true, {"any"}},
      {"", true, {""}},
      {"prefer-standby", false, {"standby", "any"}},
  };
  for (const auto& c : cases) {
    ConnOptions o = {{"host", "a,b"}};
    // For the empty kind the option is left out altogether, which `PlanAttempts` reads as an empty
    // string and plans as the single round "".
    if (*c.kind != '\0') o.emplace_back("target_session_attrs", c.kind);
    auto plan = PlanAttempts(o, {}, c.prefer);
    ASSERT_TRUE(plan) << c.kind;
    EXPECT_EQ(plan->rounds, c.rounds) << c.kind << " prefer=" << c.prefer;
    // The factor 2 is the number of hosts in "a,b"; a kind with a round of its own before "any"
    // therefore gives 4 attempts.
    EXPECT_EQ(plan->Attempts(), 2 * c.rounds.size()) << c.kind;
  }
  // The kind of the defaults (PGTARGETSESSIONATTRS) is preferred the same way.
  auto plan = PlanAttempts({{"host", "a"}}, {{"target_session_attrs", "read-only"}}, true);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->rounds, (std::vector<std::string>{"read-only", "any"}));
}

// Two ports for two hosts pair up, so the plan is not handed over whole and the port check is
// reached. With a count that does not pair, `PlanAttempts` would return before looking at the port
// texts.
TEST(PlanAttempts, PortThatIsNoNumberIsLibpqsError) {
  auto plan = PlanAttempts({{"host", "a,b"}, {"port", "5432,x1"}}, {});
  ASSERT_FALSE(plan);
  // The message quotes the offending entry alone, not the whole port list.
  EXPECT_EQ(plan.error().message(), "invalid integer value \"x1\" for connection option \"port\"");
  // Blanks around the number and one leading sign are accepted: " +5432 " is trimmed to "+5432",
  // the sign is skipped and four digits remain.
  EXPECT_TRUE(PlanAttempts({{"host", "a"}, {"port", " +5432 "}}, {}));
}

// Each attempt's share of the command's time, as the walk asks for it: once
// per attempt, with the attempts still to make counted anew, so that a host
// failing at once leaves its share to the later ones.
TEST(AttemptEnd, ShareOfTheTimeLeft) {
  // A fixed start serves as the current time, because `AttemptEnd` takes `now` as an argument; the
  // results are exact and need no waiting.
  const Clock::time_point t0{};
  struct Case {
    const char* what;
    Clock::duration since_start;             // when the attempt begins
    std::optional<Clock::duration> command;  // the command's end after t0; none: no deadline
    Clock::duration per_attempt;
    // Includes the attempt about to begin. At 5 s of 15 s with 2 left, the remaining 10 s are
    // halved, so this attempt ends at 10 s.
    std::size_t left;
    Clock::duration want;  // the attempt's end after t0
  } cases[] = {
      {"three attempts share 15 s", 0s, 15s, 0s, 3, 5s},
      {"the first failed at once: the second gets half", 0s, 15s, 0s, 2, 7500ms},
      {"the first took its share", 5s, 15s, 0s, 2, 10s},
      {"the last gets all that is left", 12s, 15s, 0s, 1, 15s},
      {"no attempts counted is one", 0s, 15s, 0s, 0, 15s},
      {"connect_timeout given", 0s, 15s, 4s, 3, 4s},
      {"connect_timeout never past the command", 13s, 15s, 4s, 1, 15s},
      {"connect_timeout without a deadline", 0s, std::nullopt, 4s, 3, 4s},
  };
  for (const auto& c : cases) {
    std::optional<Clock::time_point> end;
    // Without a command end the optional stays empty, which is how `AttemptEnd` is told that there
    // is no deadline.
    if (c.command) end = t0 + *c.command;
    // A given connect_timeout replaces the sharing and is only capped: beginning at 13 s with 4 s
    // allowed would end at 17 s, so the command's 15 s win.
    EXPECT_EQ(AttemptEnd(t0 + c.since_start, end, c.per_attempt, c.left) - t0, c.want) << c.what;
  }
  // With neither bound the end is the clock's maximum itself, not a third of the way there: the
  // function returns before it divides by the attempts left.
  EXPECT_EQ(AttemptEnd(t0, std::nullopt, 0s, 3), Clock::time_point::max());
}

TEST(AttemptOptions, OneHostOfTheListAndTheRound) {
  const ConnOptions options = {{"host", "a,b"},   {"port", "1,2"},
                               {"dbname", "cp"},  {"target_session_attrs", "prefer-standby"},
                               {"hostaddr", "x"}, {"sslmode", "require"}};
  // The comparison depends on order: options passed through keep theirs, then host, hostaddr, port
  // and the round are appended. The lists "a,b" and "1,2" must be gone, or one attempt would again
  // cover several hosts.
  EXPECT_EQ(AttemptOptions(options, {"b", "10.0.0.2", "2"}, "standby"),
            (ConnOptions{{"dbname", "cp"},
                         {"sslmode", "require"},
                         {"host", "b"},
                         {"hostaddr", "10.0.0.2"},
                         {"port", "2"},
                         {"target_session_attrs", "standby"}}));
  // Empty target fields and an empty round add no entry, rather than one with an empty value.
  EXPECT_EQ(AttemptOptions({{"dbname", "cp"}}, {"/run/pg", "", ""}, ""),
            (ConnOptions{{"dbname", "cp"}, {"host", "/run/pg"}}));
}

// The label is a socket's only if there is no hostaddr and the host is empty or a path. An address
// equal to the host is shown once, and a missing port is shown as 5432.
TEST(AttemptLabel, LibpqsWordsForTheHost) {
  struct Case {
    Target t;
    const char* want;
  } cases[] = {
      {{"db1", "", ""}, "connection to server at \"db1\", port 5432 failed: "},
      {{"db1", "10.0.0.1", "6432"},
       "connection to server at \"db1\" (10.0.0.1), port 6432 failed: "},
      {{"", "10.0.0.1", ""}, "connection to server at \"10.0.0.1\", port 5432 failed: "},
      {{"10.0.0.1", "10.0.0.1", ""}, "connection to server at \"10.0.0.1\", port 5432 failed: "},
      {{"/run/pg", "", "5433"},
       "connection to server on socket \"/run/pg/.s.PGSQL.5433\" failed: "},
      {{"", "", ""},
       "connection to server on socket \"/var/run/postgresql/.s.PGSQL.5432\" failed: "},
  };
  for (const auto& c : cases) EXPECT_EQ(AttemptLabel(c.t), c.want) << c.want;
}

TEST(IsolateFromEnvironment, EachOptionAVariableCouldFillIsGivenOrItsVariableGoes) {
  // The table mixes the cases that matter: variables with and without a built-in default, the
  // password file that is exempt, and keepalives, which has no variable and so must appear in
  // neither result.
  const std::vector<Keyword> keywords = {
      {"host", false, "PGHOST", ""},         {"port", false, "PGPORT", "5432"},
      {"options", false, "PGOPTIONS", ""},   {"sslmode", false, "PGSSLMODE", "prefer"},
      {"passfile", false, "PGPASSFILE", ""}, {"password", true, "PGPASSWORD", ""},
      {"keepalives", false, "", ""},
  };
  const Isolated got =
      IsolateFromEnvironment({{"host", "db"}, {"options", ""}, {"sslmode", "require"}}, keywords);
  // What is given stays as given (an empty value is none: libpq skips it).
  EXPECT_EQ(
      got.options,
      (ConnOptions{{"host", "db"}, {"options", ""}, {"sslmode", "require"}, {"port", "5432"}}));
  // Order counts here as well: the variables outside the keyword table come first, then those of
  // the table. PGOPTIONS goes although "options" was given, because its value is empty; PGPORT is
  // absent because the default 5432 covers it.
  EXPECT_EQ(got.unset,
            (std::vector<std::string>{"PGREQUIRESSL", "PGSERVICEFILE", "PGSYSCONFDIR",
                                      "PGDATESTYLE", "PGTZ", "PGGEQO", "PGOPTIONS", "PGPASSWORD"}));
}

// libpq's own table: nothing it lists with a variable is left to it.
TEST(IsolateFromEnvironment, LibpqsOwnKeywords) {
  const std::vector<Keyword> keywords = Keywords();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(keywords.empty());
  const Isolated got = IsolateFromEnvironment({{"host", "db"}}, keywords);
  for (const Keyword& k : keywords) {
    if (k.envvar.empty() || k.name == "passfile") continue;
    const bool given = std::any_of(got.options.begin(), got.options.end(),
                                   [&](const auto& kv) { return kv.first == k.name; });
    const bool gone = std::find(got.unset.begin(), got.unset.end(), k.envvar) != got.unset.end();
    // Exactly one must hold: neither would leave the variable in effect, and both would remove a
    // variable whose option is already settled.
    EXPECT_NE(given, gone) << k.name;
  }
  // The loop skips passfile, so the rule that its variable stays is checked here.
  EXPECT_EQ(std::find(got.unset.begin(), got.unset.end(), "PGPASSFILE"), got.unset.end());
}

}  // namespace
}  // namespace marlox::pg
