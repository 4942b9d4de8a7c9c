#include "zentrale/verbindung.h"

#include "zentrale/schwaerzen.h"

namespace marlox::zentrale {
namespace {

Expected<pg::ConnOptions> verbindungsparameter(std::string_view conninfo, const std::string& user,
                                               const std::string& password) {
  Expected<pg::ConnOptions> gelesen = pg::ParseConninfo(conninfo);
  if (!gelesen) return Fail(gelesen.error());
  // libpq skips a parameter whose value is empty, so an empty password has to
  // be made by leaving out the one from the string, not by overriding it.
  pg::ConnOptions params;
  for (auto& [k, v] : *gelesen) {
    if (k == "user" || k == "password") continue;
    params.emplace_back(std::move(k), std::move(v));
  }
  params.emplace_back("user", user);
  if (!password.empty()) params.emplace_back("password", password);
  return params;
}

std::string ohneJdbc(std::string url) {
  if (url.starts_with("jdbc:")) url.erase(0, 5);
  return url;
}

}  // namespace

Expected<pg::ConnOptions> Verbindungsdaten(const Einstellungen& e) {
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
  const std::string url = ohneJdbc(e.db_url);
  auto params = verbindungsparameter(url, e.db_user, e.db_password);
  if (!params) return Fail(Schwaerzen(params.error().message(), url));
  return params;
}

Expected<pg::Conn> Verbinden(const Einstellungen& e, const Context& ctx) {
  auto params = Verbindungsdaten(e);
  if (!params) return std::unexpected(params.error());
  // libpq's errors at connecting never show a secret passed as its own
  // parameter; they go out as they are.
  return pg::Conn::Open(*params, ctx);
}

}  // namespace marlox::zentrale
