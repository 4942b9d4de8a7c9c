#include "geheimnis/fingerabdruck.h"

#include <gtest/gtest.h>

#include "support/pki.h"
#include "support/prozess.h"

namespace marlox::geheimnis {
namespace {

using marlox::testing::Pki;

const std::string kKeinPem = "die CA der Control Plane liegt nicht als PEM-Zertifikat vor";

class CaFingerabdruck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new marlox::testing::TempDir();
    pki_ = new Pki(marlox::testing::PkiMachen(dir_->path()));
    want_ = new std::string(marlox::testing::OpensslFingerabdruck(dir_->path(), pki_->ca_cert));
  }
  static void TearDownTestSuite() {
    delete want_;
    delete pki_;
    delete dir_;
  }
  static marlox::testing::TempDir* dir_;
  static Pki* pki_;
  static std::string* want_;
};
marlox::testing::TempDir* CaFingerabdruck::dir_ = nullptr;
Pki* CaFingerabdruck::pki_ = nullptr;
std::string* CaFingerabdruck::want_ = nullptr;

TEST_F(CaFingerabdruck, MatchesOpensslOverTheDerBytes) {
  ASSERT_EQ(want_->size(), 64u);
  // Text before and after the first block, CRLF line ends, a second block: all ignored.
  std::string crlf;
  for (char c : pki_->ca_cert) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string& text :
       {pki_->ca_cert, "Kommentar vorweg\n" + pki_->ca_cert + "danach\n" + pki_->server_cert, crlf,
        pki_->ca_cert.substr(0, pki_->ca_cert.size() - 1)}) {
    const auto got = caFingerabdruck(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, *want_);
  }
}

TEST_F(CaFingerabdruck, OnlyTheFirstWellFormedBlockCounts) {
  // A key in front of the certificate: the key is the first block.
  EXPECT_EQ(caFingerabdruck(pki_->server_key + pki_->ca_cert).error().message(), kKeinPem);
  // A malformed block in front (bad Base64, END of another type) is passed over.
  const std::string kaputt = "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n";
  const std::string fremdes_ende = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END KEY-----\n";
  EXPECT_EQ(caFingerabdruck(kaputt + pki_->ca_cert).value_or(""), *want_);
  EXPECT_EQ(caFingerabdruck(fremdes_ende + pki_->ca_cert).value_or(""), *want_);
}

TEST(CaFingerabdruckOhneZertifikat, Rejected) {
  for (const std::string& text : {
           std::string(""),
           std::string("kein PEM"),
           std::string("-----BEGIN CERTIFICATE-----\nAAAA\n"),  // no END line
           std::string("-----BEGIN TRUSTED CERTIFICATE-----\nAAAA\n-----END TRUSTED "
                       "CERTIFICATE-----\n"),
           std::string("-----BEGIN certificate-----\nAAAA\n-----END certificate-----\n"),
           std::string("x-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       }) {
    const auto got = caFingerabdruck(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), kKeinPem);
  }
}

TEST(ErsterPemBlock, HeadersAndEmptyBodies) {
  const auto mit_kopf = ersterPemBlock(
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4\n\nYWJj\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(mit_kopf.has_value());
  EXPECT_EQ(mit_kopf->bytes, "abc");
  const auto leer = ersterPemBlock("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(leer.has_value());
  EXPECT_EQ(leer->type, "CERTIFICATE");
  EXPECT_EQ(leer->bytes, "");
  // Blanks inside the body and at line ends are not part of the data.
  const auto blanks = ersterPemBlock("-----BEGIN X-----  \n YW Jj\t\n-----END X----- \t\nRest");
  ASSERT_TRUE(blanks.has_value());
  EXPECT_EQ(blanks->bytes, "abc");
  // Text on the END line after the dashes makes the block malformed.
  EXPECT_FALSE(ersterPemBlock("-----BEGIN X-----\nYWJj\n-----END X----- y\n").has_value());
}

}  // namespace
}  // namespace marlox::geheimnis
