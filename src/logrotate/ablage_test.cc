#include <gtest/gtest.h>

#include "logrotate/intern.h"
#include "logrotate/logrotate.h"
#include "support/prozess.h"

namespace marlox::logrotate {
namespace {

namespace mt = marlox::testing;

[[nodiscard]] Expected<Ablage> lesen(const std::string& json) {
  mt::TempDir t;
  mt::WriteFile(t / "protokolle.json", json);
  return AblageLesen(t / "protokolle.json");
}

Ablage gelesen(const std::string& json) {
  auto a = lesen(json);
  EXPECT_TRUE(a.has_value()) << json << ": " << a.error().message();
  return a.value_or(Ablage{});
}

TEST(AblageTest, ReadsEveryField) {
  const Ablage a = gelesen(R"({
    "_": "von Marlox geschrieben", "hinweis": "nicht bearbeiten", "unbekannt": {"x": [1, {}]},
    "aufbewahrung": {"enabled": true, "keepDays": 14, "compress": true, "maxMb": 512,
                     "journalKeepDays": 7, "wildflyKeepDays": 10, "wurzeln": ["/srv/a"],
                     "logWurzel": " /var/log/x/ ", "weiteres": null},
    "verzeichnisse": ["/var/log/marlox/subscriptions/1/a.example\n", "", null,
                      "\u00a0\u3000/b\t"]})");
  EXPECT_EQ(a.Marker, "von Marlox geschrieben");
  EXPECT_EQ(a.Hinweis, "nicht bearbeiten");
  EXPECT_TRUE(a.Config.Enabled);
  EXPECT_EQ(a.Config.KeepDays, 14);
  EXPECT_TRUE(a.Config.Compress);
  EXPECT_EQ(a.Config.MaxMB, 512);
  EXPECT_EQ(a.Config.JournalKeepDays, 7);
  EXPECT_EQ(a.Config.WildflyKeepDays, 10);
  EXPECT_EQ(a.Config.Wurzeln, std::vector<std::string>{"/srv/a"});
  EXPECT_EQ(a.Config.LogWurzel, " /var/log/x/ ");  // taken as written
  EXPECT_EQ(a.Verzeichnisse,
            (std::vector<std::string>{"/var/log/marlox/subscriptions/1/a.example", "", "", "/b"}));
}

TEST(AblageTest, DeeplyNestedUnknownValuesAreSkipped) {
  const std::string tief = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(gelesen(R"({"x": )" + tief + R"(, "aufbewahrung": {"keepDays": 3}})").Config.KeepDays,
            3);
  EXPECT_FALSE(lesen(R"({"x": )" + std::string(200000, '[') + "}").has_value());
}

TEST(AblageTest, EmptyObjectAndNullGiveZeroValuesWhichNormaliseToDefaults) {
  for (const char* json : {"{}", " null ", R"({"aufbewahrung": null, "verzeichnisse": null})"}) {
    const Ablage a = gelesen(json);
    EXPECT_EQ(a.Config.KeepDays, 0) << json;
    EXPECT_TRUE(a.Verzeichnisse.empty());
    const Config n = a.Config.Normalisiert();
    EXPECT_EQ(n.KeepDays, 30);
    EXPECT_EQ(n.WildflyKeepDays, 0);
    EXPECT_EQ(n.JournalKeepDays, 0);
    EXPECT_EQ(n.MaxMB, 0);
    EXPECT_TRUE(n.Wurzeln.empty());
    EXPECT_EQ(n.Protokollwurzel(Pfade{}.standardwurzel), "/var/log/marlox/subscriptions");
  }
}

TEST(AblageTest, KeysMatchExactlyFirstThenWithoutLetterCaseAndTheLaterWins) {
  struct Fall {
    const char* json;
    std::int64_t keep;
  };
  const Fall faelle[] = {
      {R"({"aufbewahrung": {"KEEPDAYS": 5}})", 5},
      {R"({"AUFBEWAHRUNG": {"keepdays": 6}})", 6},
      {"{\"aufbewahrung\": {\"\xe2\x84\xaa"
       "eepDays\": 7}}",
       7},  // Kelvin sign for k
      {R"({"aufbewahrung": {"keepDays": 1, "KEEPDAYS": 2, "keepDays": 3}})", 3},
      {R"({"aufbewahrung": {"keepDays": 1, "KeepDays": 2}})", 2},
      {R"({"aufbewahrung": {"keepDays": 4, "keepDays": null}})", 4},  // null leaves the value
      {R"({"aufbewahrung": {"keepDays": 4}, "Aufbewahrung": {"maxMb": 1}})", 4},
      {R"({"aufbewahrung": {"keep_days": 9, "keepDay": 9}})", 0},
      {R"({"aufbewahrung": {"keepDays": 9223372036854775807}})", INT64_MAX},
      {R"({"aufbewahrung": {"keepDays": -9223372036854775808}})", INT64_MIN},
      {R"({"aufbewahrung": {"keepDays": -0}})", 0},
  };
  for (const Fall& f : faelle) EXPECT_EQ(gelesen(f.json).Config.KeepDays, f.keep) << f.json;
  EXPECT_EQ(gelesen(R"({"verzeichnisse": ["/a"], "VERZEICHNISSE": ["/b", "/c"]})").Verzeichnisse,
            (std::vector<std::string>{"/b", "/c"}));
}

TEST(AblageTest, WrongKindsAndBadSyntaxFailTheWholeRead) {
  struct Fall {
    const char* json;
    const char* fehler;
  };
  const Fall faelle[] = {
      {R"({"aufbewahrung": {"keepDays": "30"}})",
       R"(cannot decode string into "aufbewahrung.keepDays" (integer expected))"},
      {R"({"aufbewahrung": {"keepDays": 30.5}})",
       R"(cannot decode number 30.5 into "aufbewahrung.keepDays" (64-bit integer expected))"},
      {R"({"aufbewahrung": {"maxMb": 1e2}})",
       R"(cannot decode number 1e2 into "aufbewahrung.maxMb" (64-bit integer expected))"},
      {R"({"aufbewahrung": {"keepDays": 30.0}})",
       R"(cannot decode number 30.0 into "aufbewahrung.keepDays" (64-bit integer expected))"},
      {R"({"aufbewahrung": {"keepDays": 9223372036854775808}})",
       R"(cannot decode number 9223372036854775808 into "aufbewahrung.keepDays" (64-bit integer expected))"},
      {R"({"aufbewahrung": {"keepDays": -9223372036854775809}})",
       R"(cannot decode number -9223372036854775809 into "aufbewahrung.keepDays" (64-bit integer expected))"},
      {R"({"aufbewahrung": {"enabled": 1}})",
       R"(cannot decode number into "aufbewahrung.enabled" (boolean expected))"},
      {R"({"aufbewahrung": []})", R"(cannot decode array into "aufbewahrung" (object expected))"},
      {R"({"hinweis": {}})", R"(cannot decode object into "hinweis" (string expected))"},
      {R"({"verzeichnisse": "/a"})",
       R"(cannot decode string into "verzeichnisse" (array expected))"},
      {R"({"verzeichnisse": ["/a", 1]})",
       R"(cannot decode number into an element of "verzeichnisse" (string expected))"},
      {R"({"aufbewahrung": {"wurzeln": [true]}})",
       R"(cannot decode boolean into an element of "aufbewahrung.wurzeln" (string expected))"},
      {R"([])", "cannot decode array into the retention record (object expected)"},
      {R"("x")", "cannot decode string into the retention record (object expected)"},
      // The first value of a wrong kind is named.
      {R"({"aufbewahrung": {"maxMb": "a", "keepDays": "b"}})",
       R"(cannot decode string into "aufbewahrung.maxMb" (integer expected))"},
  };
  for (const Fall& f : faelle) {
    auto a = lesen(f.json);
    ASSERT_FALSE(a.has_value()) << f.json;
    EXPECT_EQ(a.error().message(), f.fehler);
  }
  // Syntax errors carry the parser's text, and win over a wrong kind before them.
  for (const char* json : {"", "{", R"({"aufbewahrung": {"keepDays": "x"}} x)", "{} {}",
                           "{\"hinweis\": \"\xff\"}", R"({"keepDays": 1,})"}) {
    auto a = lesen(json);
    ASSERT_FALSE(a.has_value()) << json;
    EXPECT_NE(a.error().message().find("parse error"), std::string::npos) << a.error().message();
  }
}

TEST(AblageTest, UnreadableFileIsAnErrorWithTheSystemsText) {
  mt::TempDir t;
  EXPECT_EQ(AblageLesen(t / "nix").error().message(),
            "open " + (t / "nix") + ": no such file or directory");
  EXPECT_EQ(AblageLesen(t.path()).error().message(), "read " + t.path() + ": is a directory");
}

TEST(ConfigTest, NormalisiertBringsEachValueIntoItsRange) {
  struct Fall {
    std::int64_t ein, keep, wildfly, journal, maxmb;
  };
  const Fall faelle[] = {
      {0, 30, 0, 0, 0},
      {-5, 30, 0, 0, 0},
      {-1, 30, 0, 0, 0},
      {1, 1, 1, 1, 1},
      {3650, 3650, 3650, 3650, 3650},
      {3651, 30, 0, 0, 3651},
      {100000, 30, 0, 0, 100000},
      {INT64_MIN, 30, 0, 0, 0},
      {INT64_MAX, 30, 0, 0, INT64_MAX},
  };
  for (const Fall& f : faelle) {
    Config c;
    c.KeepDays = c.WildflyKeepDays = c.JournalKeepDays = c.MaxMB = f.ein;
    c.Enabled = c.Compress = true;
    c.LogWurzel = " /x/ ";
    const Config n = c.Normalisiert();
    EXPECT_EQ(n.KeepDays, f.keep) << f.ein;
    EXPECT_EQ(n.WildflyKeepDays, f.wildfly) << f.ein;
    EXPECT_EQ(n.JournalKeepDays, f.journal) << f.ein;
    EXPECT_EQ(n.MaxMB, f.maxmb) << f.ein;
    EXPECT_TRUE(n.Enabled && n.Compress);
    EXPECT_EQ(n.Protokollwurzel(Pfade{}.standardwurzel), " /x/ ");
    EXPECT_EQ(c.KeepDays, f.ein);  // the original stays
  }
}

TEST(ConfigTest, EntdoppeltKeepsDistinctAbsoluteRootsSorted) {
  EXPECT_EQ(detail::entdoppelt({" /var/log/zz/ ", "/var/log/zz", "/var/log/zz///", "relativ/x", "/",
                                "", "//", "\u3000/srv/a\n"}),
            (std::vector<std::string>{"/srv/a", "/var/log/zz"}));
  // No further cleaning: these count as different roots.
  EXPECT_EQ(detail::entdoppelt({"/a/./b", "/a//b", "/a/b", "/A/b"}),
            (std::vector<std::string>{"/A/b", "/a/./b", "/a//b", "/a/b"}));
  Config c;
  c.Wurzeln = {"/b/", "/a"};
  EXPECT_EQ(c.Normalisiert().Wurzeln, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(c.Wurzeln, (std::vector<std::string>{"/b/", "/a"}));
}

}  // namespace
}  // namespace marlox::logrotate
