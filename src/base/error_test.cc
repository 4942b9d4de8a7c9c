// What an error carries through the wrapping of its callers.
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace marlox {
namespace {

TEST(Error, FatalAndErrnoSurviveEveryWrapping) {
  const Error fatal = Error::Fatal("Der Zufallsgenerator des Systems liefert keine Daten.");
  const Error weiter = Error::Wrap("Token: ", Error::Wrap("a: ", fatal), ".");
  EXPECT_TRUE(weiter.IsFatal());
  EXPECT_EQ(weiter.message(), "Token: a: Der Zufallsgenerator des Systems liefert keine Daten..");
  // The same words in an ordinary error are not fatal: the kind decides, not the text.
  EXPECT_FALSE(Error("Der Zufallsgenerator des Systems liefert keine Daten.").IsFatal());
  EXPECT_FALSE(Error::Wrap("x: ", Error::Sys("open", "/f", ENOENT)).IsFatal());
  EXPECT_EQ(Error::Wrap("x: ", Error::Sys("open", "/f", ENOENT)).SysErrno(), ENOENT);
}

}  // namespace
}  // namespace marlox
