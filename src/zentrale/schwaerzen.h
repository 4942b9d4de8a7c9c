// Secrets out of the messages that echo a connection string.
//
// libpq never puts a value passed as its own parameter into a message; only
// its parse errors quote the connection string, whole or in pieces. So only
// those are blacked out, and only where they show the value of an option
// libpq marks secret (password, sslpassword, ...) or the password of a
// "scheme://user:password@" part, wherever that stands and however its
// scheme is spelt: a password that happens to be a common word or the
// user's name leaves every other text alone.
#pragma once

#include <string>
#include <string_view>

namespace marlox::zentrale {

/// `meldung`, a parse error of `conninfo`, with every piece it quotes of a
/// secret option's value replaced by "xxxxx" (one run, one "xxxxx").
std::string Schwaerzen(std::string_view meldung, std::string_view conninfo);

}  // namespace marlox::zentrale
