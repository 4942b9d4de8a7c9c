// Opening the Control Plane connection from the settings.
#include <libpq-fe.h>

#include "base/text.h"
#include "marloxctl/db.h"
#include "marloxctl/einstellungen.h"

namespace marlox::cli {
namespace {

// A password written into the connection string itself. libpq quotes the
// whole string in some of its parse errors, so it is blacked out as well.
std::string passwortImText(std::string_view conninfo) {
  if (const auto scheme = conninfo.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = conninfo.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?"));
    const auto at = rest.rfind('@');
    if (at == std::string_view::npos) return {};
    const std::string_view userinfo = rest.substr(0, at);
    const auto colon = userinfo.find(':');
    return colon == std::string_view::npos ? std::string()
                                           : std::string(userinfo.substr(colon + 1));
  }
  const auto key = conninfo.find("password");
  if (key == std::string_view::npos) return {};
  std::string_view v = text::TrimSpace(conninfo.substr(key + 8));
  if (v.empty() || v.front() != '=') return {};
  v = text::TrimSpace(v.substr(1));
  if (!v.empty() && v.front() == '\'') v = v.substr(1, v.find('\'', 1) - 1);
  return std::string(v.substr(0, v.find_first_of(" \t\n")));
}

}  // namespace

Expected<std::vector<std::pair<std::string, std::string>>> Verbindungsparameter(
    std::string_view conninfo, const std::string& user, const std::string& password) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(conninfo).c_str(), &err);
  if (opts == nullptr) {
    std::string m = err != nullptr ? err : "out of memory";
    PQfreemem(err);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return Fail(m);
  }
  // libpq skips a parameter whose value is empty, so an empty password has to
  // be made by leaving out the one from the string, not by overriding it.
  std::vector<std::pair<std::string, std::string>> params;
  for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string_view k = o->keyword;
    if (k == "user" || k == "password") continue;
    params.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  params.emplace_back("user", user);
  if (!password.empty()) params.emplace_back("password", password);
  return params;
}

namespace {

std::vector<std::string> geheimnisse(const EnvDatei& datei, const std::string& url) {
  return {DbPassword(datei), SecretKey(datei), passwortImText(url)};
}

std::string ohneJdbc(std::string url) {
  if (url.starts_with("jdbc:")) url.erase(0, 5);
  return url;
}

}  // namespace

Expected<std::vector<std::pair<std::string, std::string>>> Verbindungsdaten(const EnvDatei& datei) {
  // libpq takes C strings: a NUL from the environment file would silently cut
  // the value short and connect elsewhere or as someone else. The value itself
  // is not shown (it may be the password).
  for (const auto& [name, wert] :
       {std::pair{"MARLOX_DB_URL", DbUrl(datei)}, std::pair{"MARLOX_DB_USER", DbUser(datei)},
        std::pair{"MARLOX_DB_PASSWORD", DbPassword(datei)}}) {
    if (wert.find('\0') != std::string::npos) {
      return Fail(std::string(name) + " enthält ein NUL-Zeichen");
    }
  }
  const std::string url = ohneJdbc(DbUrl(datei));
  auto params = Verbindungsparameter(url, DbUser(datei), DbPassword(datei));
  if (!params) return Fail(db::Schwaerzen(params.error().message(), geheimnisse(datei, url)));
  return params;
}

Expected<db::Conn> connect(const Context& ctx) {
  const EnvDatei datei = EnvDateiLesen();
  auto params = Verbindungsdaten(datei);
  if (!params) return std::unexpected(params.error());
  auto conn = db::Conn::Open(*params, ctx);
  if (!conn) {
    return Fail(db::Schwaerzen(conn.error().message(), geheimnisse(datei, ohneJdbc(DbUrl(datei)))));
  }
  return conn;
}

}  // namespace marlox::cli
