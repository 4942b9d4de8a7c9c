#include "zentrale/verbindung.h"

#include "zentrale/jdbc.h"
#include "zentrale/schwaerzen.h"

namespace marlox::zentrale {
namespace {

/// `options` with the user and password of the settings in place of any.
pg::ConnOptions mitAnmeldung(pg::ConnOptions options, const std::string& user,
                             const std::string& password) {
  // libpq skips a parameter whose value is empty, so an empty password has to
  // be made by leaving out the one from the string, not by overriding it.
  pg::ConnOptions params;
  for (auto& [k, v] : options) {
    if (k == "user" || k == "password") continue;
    params.emplace_back(std::move(k), std::move(v));
  }
  params.emplace_back("user", user);
  if (!password.empty()) params.emplace_back("password", password);
  return params;
}

}  // namespace

Expected<Verbindungsziel> Verbindungsdaten(const Einstellungen& e) {
  // libpq takes C strings: a NUL from the environment file would silently cut
  // the value short and connect elsewhere or as someone else. The value itself
  // is not shown (it may be the password).
  for (const auto& [name, wert] :
       {std::pair{"MARLOX_DB_URL", &e.db_url}, std::pair{"MARLOX_DB_USER", &e.db_user},
        std::pair{"MARLOX_DB_PASSWORD", &e.db_password}}) {
    if (wert->find('\0') != std::string::npos) {
      return Fail(std::string(name) + " enthält ein NUL-Zeichen");
    }
  }
  Verbindungsziel ziel;
  if (!e.db_url.starts_with("jdbc:")) {
    Expected<pg::ConnOptions> gelesen = pg::ParseConninfo(e.db_url);
    if (!gelesen) return Fail(Schwaerzen(gelesen.error().message(), e.db_url));
    ziel.optionen = std::move(*gelesen);
  } else {
    Expected<JdbcZiel> jdbc = JdbcLesen(std::string_view(e.db_url).substr(5), e.db_user);
    if (!jdbc) return Fail(jdbc.error());
    ziel.optionen = std::move(jdbc->optionen);
    ziel.regeln = jdbc->regeln;
  }
  ziel.optionen = mitAnmeldung(std::move(ziel.optionen), e.db_user, e.db_password);
  return ziel;
}

Expected<pg::Conn> Verbinden(const Einstellungen& e, const Lauf& lauf) {
  auto ziel = Verbindungsdaten(e);
  if (!ziel) return std::unexpected(ziel.error());
  // libpq's errors at connecting never show a secret passed as its own
  // parameter; they go out as they are.
  return pg::Conn::Open(ziel->optionen, lauf, ziel->regeln);
}

}  // namespace marlox::zentrale
