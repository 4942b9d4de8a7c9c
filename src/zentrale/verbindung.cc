#include "zentrale/verbindung.h"

#include "base/text.h"

namespace marlox::zentrale {
namespace {

int hexZiffer(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2D" and the like as libpq decodes them in a URI; a broken escape stays.
std::string prozentDekodiert(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexZiffer(s[i + 1]) >= 0 && hexZiffer(s[i + 2]) >= 0) {
      out += static_cast<char>(hexZiffer(s[i + 1]) * 16 + hexZiffer(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The passwords written into the connection string itself: in a URI after
// the user name and as "password" in its query, in the key=value form every
// "password = ..." (libpq takes the last). libpq quotes the whole string in
// some of its parse errors, so they are blacked out as well, as written and
// as decoded.
std::vector<std::string> passwoerterImText(std::string_view conninfo) {
  std::vector<std::string> found;
  const auto add = [&found](std::string_view v) {
    found.emplace_back(v);
    found.push_back(prozentDekodiert(v));
  };
  if (const auto scheme = conninfo.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = conninfo.substr(scheme + 3);
    const auto query = rest.find('?');
    std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        add(userinfo.substr(colon + 1));
      }
    }
    if (query != std::string_view::npos) {
      for (std::string_view p : text::Split(rest.substr(query + 1), '&')) {
        if (const auto eq = p.find('=');
            eq != std::string_view::npos && prozentDekodiert(p.substr(0, eq)) == "password") {
          add(p.substr(eq + 1));
        }
      }
    }
    return found;
  }
  for (auto key = conninfo.find("password"); key != std::string_view::npos;
       key = conninfo.find("password", key + 8)) {
    std::string_view v = text::TrimSpace(conninfo.substr(key + 8));
    if (v.empty() || v.front() != '=') continue;
    v = text::TrimSpace(v.substr(1));
    if (!v.empty() && v.front() == '\'') {
      found.emplace_back(v.substr(1, v.find('\'', 1) - 1));
    } else {
      // An unquoted password with a space in it: libpq takes its later words
      // for keywords and names them in its error ("missing "=" after ...",
      // "invalid connection option ..."). They count as the password up to
      // the first real keyword.
      const auto words = text::Fields(v);
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i == 0) {
          found.emplace_back(words[0]);
          continue;
        }
        const auto eq = words[i].find('=');
        const bool zuweisung =
            eq != std::string_view::npos || (i + 1 < words.size() && words[i + 1].front() == '=');
        const std::string_view wort = words[i].substr(0, eq);
        if (zuweisung && pg::IstStichwort(wort)) break;
        found.emplace_back(wort);
        if (zuweisung) break;
      }
    }
  }
  return found;
}

}  // namespace

Expected<pg::Parameter> Verbindungsparameter(std::string_view conninfo, const std::string& user,
                                             const std::string& password) {
  Expected<pg::Parameter> gelesen = pg::ConninfoLesen(conninfo);
  if (!gelesen) return Fail(gelesen.error());
  // libpq skips a parameter whose value is empty, so an empty password has to
  // be made by leaving out the one from the string, not by overriding it.
  pg::Parameter params;
  for (auto& [k, v] : *gelesen) {
    if (k == "user" || k == "password") continue;
    params.emplace_back(std::move(k), std::move(v));
  }
  params.emplace_back("user", user);
  if (!password.empty()) params.emplace_back("password", password);
  return params;
}

namespace {

std::vector<std::string> geheimnisse(const EnvDatei& datei, const std::string& url) {
  std::vector<std::string> g = passwoerterImText(url);
  g.push_back(DbPassword(datei));
  g.push_back(SecretKey(datei));
  return g;
}

std::string ohneJdbc(std::string url) {
  if (url.starts_with("jdbc:")) url.erase(0, 5);
  return url;
}

}  // namespace

Expected<pg::Parameter> Verbindungsdaten(const EnvDatei& datei) {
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
  if (!params) return Fail(Schwaerzen(params.error().message(), geheimnisse(datei, url)));
  return params;
}

Expected<pg::Conn> connect(const Context& ctx) {
  const EnvDatei datei = EnvDateiLesen();
  auto params = Verbindungsdaten(datei);
  if (!params) return std::unexpected(params.error());
  auto conn = pg::Conn::Open(*params, ctx);
  if (!conn) {
    return Fail(Schwaerzen(conn.error().message(), geheimnisse(datei, ohneJdbc(DbUrl(datei)))));
  }
  return conn;
}

Expected<pg::Conn> Befehlsverbindung(const std::atomic<bool>* abbruch) {
  return connect(Context(Deadline::In(kBefehlsfrist), abbruch));
}

std::string Schwaerzen(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 5)) {
      text.replace(pos, s.size(), "xxxxx");
    }
  }
  return text;
}

}  // namespace marlox::zentrale
