#include "geheimnis/geheimnis.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "geheimnis/intern.h"
#include "support/pki.h"

namespace marlox::geheimnis {
namespace {

using marlox::testing::Base64;
using marlox::testing::Verschluesseln;

TEST(RandomToken, IsUrlSafeWithoutPaddingAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = randomToken(24).value_or("");
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
  // Lengths that would need padding lose it.
  EXPECT_EQ(randomToken(1).value_or("?").size(), 2u);
  EXPECT_EQ(randomToken(2).value_or("?").size(), 3u);
  EXPECT_EQ(randomToken(0).value_or("?"), "");
}

TEST(Base64Url, EncodesTheUrlAlphabet) {
  EXPECT_EQ(detail::base64UrlRaw("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(detail::base64UrlRaw("ab"), "YWI");
  EXPECT_EQ(detail::base64UrlRaw("a"), "YQ");
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256Hex("").value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc").value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string("a\0b", 3)).value_or("").size(), 64u);
}

TEST(Base64Decode, PaddingLineBreaksAndErrorPositions) {
  struct Fall {
    std::string in;
    std::string want;  // decoded bytes, or the error message
    bool ok;
  };
  const Fall faelle[] = {
      {"", "", true},
      {"YWJj", "abc", true},
      {"YWI=", "ab", true},
      {"YQ==", "a", true},
      {"YW\r\nJj\nYQ\n==\n", "abca", true},
      {"YQ", "illegal base64 data at input byte 0", false},
      {"YWJjYQ", "illegal base64 data at input byte 4", false},
      {"YQ=", "illegal base64 data at input byte 3", false},
      {"YQ=x", "illegal base64 data at input byte 2", false},
      {"Y===", "illegal base64 data at input byte 1", false},
      {"YWI=YQ==", "illegal base64 data at input byte 4", false},
      {"YW*j", "illegal base64 data at input byte 2", false},
      {"YW-_", "illegal base64 data at input byte 2", false},
  };
  for (const Fall& f : faelle) {
    const auto got = detail::base64Decode(f.in);
    if (f.ok) {
      ASSERT_TRUE(got.has_value()) << f.in << ": " << got.error().message();
      EXPECT_EQ(*got, f.want) << f.in;
    } else {
      ASSERT_FALSE(got.has_value()) << f.in;
      EXPECT_EQ(got.error().message(), f.want) << f.in;
    }
  }
}

TEST(Entschluesseln, PlainValuesPassWithoutSecret) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  for (const std::string& wert :
       {pem, std::string(""), std::string("enc:v1"), std::string("ENC:v1:AAAA"),
        std::string("enc:v2:") + Verschluesseln("x", "s").substr(7), std::string("enc;v1:AAAA")}) {
    const auto got = entschluesseln(wert, "", "");
    ASSERT_TRUE(got.has_value()) << wert;
    EXPECT_EQ(*got, wert);
  }
}

TEST(Entschluesseln, RoundTripWithTheRightSecret) {
  for (const std::string& plain :
       {std::string("-----BEGIN PRIVATE KEY-----\nx\n"), std::string(""), std::string(1000, 'k')}) {
    const auto got = entschluesseln(Verschluesseln(plain, "geheim-ä"), "geheim-ä", "");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, plain);
  }
  // The payload may be wrapped over lines.
  std::string wrapped = Verschluesseln("umbrochen", "s");
  wrapped.insert(20, "\r\n");
  EXPECT_EQ(entschluesseln(wrapped, "s", "").value_or("?"), "umbrochen");
}

TEST(Entschluesseln, Failures) {
  const std::string nonce(12, '\x07');
  const std::string good = Verschluesseln("inhalt", "richtig", nonce);
  std::string altered = good;
  altered[altered.size() - 6] = altered[altered.size() - 6] == 'A' ? 'B' : 'A';
  const std::string auth =
      "der Wert ließ sich nicht entschlüsseln. Ist MARLOX_SECRET_KEY seit dem Speichern "
      "geändert worden? (cipher: message authentication failed)";
  struct Fall {
    std::string wert, secret, want;
  };
  const Fall faelle[] = {
      {good, "",
       "der Wert ist verschlüsselt, aber MARLOX_SECRET_KEY fehlt (gesucht in der Umgebung und in "
       "/etc/marlox/control-plane.env)"},
      {"enc:v1:", "",
       "der Wert ist verschlüsselt, aber MARLOX_SECRET_KEY fehlt (gesucht in der "
       "Umgebung und in /etc/marlox/control-plane.env)"},
      {"enc:v1:", "s", "der verschlüsselte Wert ist zu kurz"},
      {"enc:v1:" + Base64(std::string(11, 'n')), "s", "der verschlüsselte Wert ist zu kurz"},
      {"enc:v1:" + Base64(std::string(12 + 15, 'n')), "s", auth},
      {"enc:v1:" + Base64(std::string(12, 'n')), "s", auth},
      {good, "falsch", auth},
      {altered, "richtig", auth},
      {"enc:v1:YQ", "s",
       "der verschlüsselte Wert ist kein gültiges Base64: illegal base64 data at "
       "input byte 0"},
      {"enc:v1:" + Base64("x").substr(0, 2), "s",
       "der verschlüsselte Wert ist kein gültiges Base64: illegal base64 data at input byte 0"},
  };
  for (const Fall& f : faelle) {
    const auto got = entschluesseln(f.wert, f.secret, "/etc/marlox/control-plane.env");
    ASSERT_FALSE(got.has_value()) << f.wert;
    EXPECT_EQ(got.error().message(), f.want) << f.wert;
  }
  // The wrapped errors stay inspectable as causes.
  const auto wrong = entschluesseln(good, "falsch", "");
  ASSERT_NE(wrong.error().cause(), nullptr);
  EXPECT_EQ(wrong.error().cause()->message(), "cipher: message authentication failed");
  const auto b64 = entschluesseln("enc:v1:YQ", "s", "");
  ASSERT_NE(b64.error().cause(), nullptr);
  EXPECT_EQ(b64.error().cause()->message(), "illegal base64 data at input byte 0");
}

}  // namespace
}  // namespace marlox::geheimnis
