#include "zentrale/verbindung.h"

#include <algorithm>

#include "base/text.h"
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

int hexWert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Whether a URI's query names `name`, spelt as libpq decodes names.
bool abfrageNennt(std::string_view uri, std::string_view name) {
  const std::size_t frage = uri.find('?');
  if (!uri.starts_with("postgresql://") && !uri.starts_with("postgres://")) return false;
  if (frage == std::string_view::npos) return false;
  for (std::string_view teil : text::Split(uri.substr(frage + 1), '&')) {
    teil = teil.substr(0, teil.find('='));
    std::string n;
    for (std::size_t i = 0; i < teil.size(); ++i) {
      if (teil[i] == '%' && i + 2 < teil.size() && hexWert(teil[i + 1]) >= 0 &&
          hexWert(teil[i + 2]) >= 0) {
        n += static_cast<char>(hexWert(teil[i + 1]) * 16 + hexWert(teil[i + 2]));
        i += 2;
      } else {
        n += teil[i];
      }
    }
    if (n == name) return true;
  }
  return false;
}

/// A string after "jdbc:" that the Control Plane's driver cannot read, as
/// libpq reads it; libpq's "ssl=true" is a TLS without any check of the
/// server, the driver's is the full check, so without an sslmode the full
/// check it is.
Expected<pg::ConnOptions> alsLibpqUrl(const std::string& url) {
  Expected<pg::ConnOptions> gelesen = pg::ParseConninfo(url);
  if (!gelesen) return Fail(Schwaerzen(gelesen.error().message(), url));
  if (abfrageNennt(url, "ssl") && !abfrageNennt(url, "sslmode")) {
    std::erase_if(*gelesen, [](const auto& kv) { return kv.first == "sslmode"; });
    gelesen->emplace_back("sslmode", "verify-full");
  }
  return gelesen;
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
    const std::string url = e.db_url.substr(5);
    Expected<std::optional<JdbcZiel>> jdbc = JdbcLesen(url);
    if (!jdbc) return Fail(jdbc.error());
    if (*jdbc) {
      ziel.optionen = std::move((*jdbc)->optionen);
      ziel.regeln = (*jdbc)->regeln;
      // The driver sends no database then, and the server takes the user's name.
      if (std::none_of(ziel.optionen.begin(), ziel.optionen.end(),
                       [](const auto& kv) { return kv.first == "dbname"; })) {
        ziel.optionen.emplace_back("dbname", e.db_user);
      }
    } else {
      Expected<pg::ConnOptions> gelesen = alsLibpqUrl(url);
      if (!gelesen) return Fail(gelesen.error());
      ziel.optionen = std::move(*gelesen);
    }
  }
  ziel.optionen = mitAnmeldung(std::move(ziel.optionen), e.db_user, e.db_password);
  return ziel;
}

Expected<pg::Conn> Verbinden(const Einstellungen& e, const Context& ctx) {
  auto ziel = Verbindungsdaten(e);
  if (!ziel) return std::unexpected(ziel.error());
  // libpq's errors at connecting never show a secret passed as its own
  // parameter; they go out as they are.
  return pg::Conn::Open(ziel->optionen, ctx, ziel->regeln);
}

}  // namespace marlox::zentrale
