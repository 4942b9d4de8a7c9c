#include "zentrale/jdbc.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "zentrale/intern.h"
#include "zentrale/schwaerzen.h"

namespace marlox::zentrale {
namespace {

using detail::Art;
using detail::ganzzahl;
using detail::geheim;
using detail::gleichOhneFall;
using detail::ungueltig;

constexpr std::array<std::string_view, 6> kSslModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};

/// A value as the driver decodes it: "+" a space, "%xx" a byte; a "%"
/// without two hex digits makes the whole URL unreadable to it.
std::optional<std::string> dekodiert(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && detail::hexWert(s[i + 1]) >= 0 &&
               detail::hexWert(s[i + 2]) >= 0) {
      out += static_cast<char>(detail::hexWert(s[i + 1]) * 16 + detail::hexWert(s[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

/// Whether a value goes into libpq's C strings and the server unchanged:
/// no NUL (it would cut the value short), valid UTF-8 (the driver sends
/// every text as UTF-8, an invalid byte as a replacement character).
bool durchreichbar(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += static_cast<std::size_t>(r.len);
  }
  return true;
}

/// A search path inside libpq's options, where white space separates
/// words and a backslash takes the next character as it is.
std::string alsOptionswert(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || std::isspace(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

/// `s` without a backslash at its very end that escapes nothing. The server
/// splits the options into words at white space, a backslash taking the
/// next character as it is; one at the end escapes nothing and is dropped,
/// but before what is appended it would join the blank after it, and the
/// next option, to the last word. Nothing when that backslash is a word of
/// its own: the server refuses an empty word, and no options that go on can
/// make one.
std::optional<std::string> ohneLoseFlucht(std::string s) {
  bool flucht = false;
  bool leer = true;  // the word being read has no character yet
  for (char c : s) {
    if (flucht) {
      flucht = false;
      leer = false;
    } else if (c == '\\') {
      flucht = true;
    } else {
      leer = std::isspace(static_cast<unsigned char>(c)) != 0;
    }
  }
  if (!flucht) return s;
  if (leer) return std::nullopt;
  s.pop_back();
  return s;
}

/// The hosts and database of the URL, before its query.
struct Adresse {
  std::vector<std::pair<std::string, std::string>> hosts;  // host, port
  std::optional<std::string> datenbank;
};

/// Splits as the driver's language does: trailing empty parts go.
std::vector<std::string_view> teile(std::string_view s, char sep) {
  std::vector<std::string_view> out = text::Split(s, sep);
  while (out.size() > 1 && out.back().empty()) out.pop_back();
  if (out.size() == 1 && out[0].empty() && !s.empty()) out.clear();
  return out;
}

/// "postgresql:" and what follows up to "?"; nothing when the driver cannot read it.
std::optional<Adresse> adresseLesen(std::string_view server) {
  Adresse a;
  if (server == "//" || server == "///") {
    a.hosts = {{"localhost", "5432"}};
    return a;
  }
  if (!server.starts_with("//")) {
    if (server.starts_with('/')) return std::nullopt;
    a.hosts = {{"localhost", "5432"}};
    a.datenbank = dekodiert(server);
    if (!a.datenbank) return std::nullopt;
    return a;
  }
  server.remove_prefix(2);
  const std::size_t slash = server.find('/');
  if (slash == std::string_view::npos || server.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  if (slash + 1 < server.size()) {
    a.datenbank = dekodiert(server.substr(slash + 1));
    if (!a.datenbank) return std::nullopt;
  }
  const std::vector<std::string_view> adressen = teile(server.substr(0, slash), ',');
  if (adressen.empty()) return std::nullopt;
  for (std::string_view adr : adressen) {
    // A user and password before the host make a host name no lookup finds
    // for the driver; libpq reads them as what they are.
    if (adr.find('@') != std::string_view::npos) return std::nullopt;
    std::string host(adr), port = "5432";
    const std::size_t doppelpunkt = adr.rfind(':');
    const std::size_t klammer = adr.rfind(']');
    if (doppelpunkt != std::string_view::npos &&
        (klammer == std::string_view::npos || klammer < doppelpunkt)) {
      const auto n = ganzzahl(adr.substr(doppelpunkt + 1));
      if (!n || *n < 1 || *n > 65535) return std::nullopt;
      port = std::to_string(*n);
      host = std::string(adr.substr(0, doppelpunkt));
    }
    if (host.empty()) host = "localhost";
    // An IPv6 address in brackets is the address without them to libpq.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    a.hosts.emplace_back(std::move(host), std::move(port));
  }
  return a;
}

/// A name of the query with its last value.
struct Parameter {
  std::string name, wert;
  /// Written right after a password: with an "&" left unencoded in it, the
  /// name may be the rest of the password, and is not shown.
  bool nach_geheimem = false;
};

/// The query's names with their last values, in the order first written;
/// nothing when a value cannot be decoded.
std::optional<std::vector<Parameter>> abfrageLesen(std::string_view q) {
  std::vector<Parameter> out;
  bool nach_geheimem = false;
  for (std::string_view teil : text::Split(q, '&')) {
    if (teil.empty()) continue;
    const std::size_t eq = teil.find('=');
    std::string name(teil.substr(0, eq));
    std::string wert;
    if (eq != std::string_view::npos) {
      auto w = dekodiert(teil.substr(eq + 1));
      if (!w) return std::nullopt;
      wert = std::move(*w);
    }
    const bool danach = geheim(name) || (nach_geheimem && eq == std::string_view::npos);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.name == name; });
    if (it != out.end()) {
      it->wert = std::move(wert);
      it->nach_geheimem = it->nach_geheimem || nach_geheimem;
    } else {
      out.push_back({std::move(name), std::move(wert), nach_geheimem});
    }
    nach_geheimem = danach;
  }
  return out;
}

/// targetServerType: libpq's kind of session, and whether it is only preferred.
std::optional<std::pair<std::string, bool>> serverart(std::string_view w) {
  if (w == "any") return std::pair{"any", false};
  if (w == "primary" || w == "master") return std::pair{"read-write", false};
  if (w == "secondary" || w == "slave") return std::pair{"read-only", false};
  if (w == "preferSecondary" || w == "preferSlave") return std::pair{"read-only", true};
  if (w == "preferPrimary") return std::pair{"read-write", true};
  return std::nullopt;
}

/// Whether a URI's query names `name`, spelt as libpq decodes names.
bool abfrageNennt(std::string_view uri, std::string_view name) {
  const std::size_t frage = uri.find('?');
  if (!uri.starts_with("postgresql://") && !uri.starts_with("postgres://")) return false;
  if (frage == std::string_view::npos) return false;
  for (std::string_view teil : text::Split(uri.substr(frage + 1), '&')) {
    if (detail::uriDekodiert(teil.substr(0, teil.find('='))) == name) return true;
  }
  return false;
}

/// A string after "jdbc:" that the driver cannot read, as libpq reads it,
/// its environment included; libpq's "ssl=true" is a TLS without any check
/// of the server, the driver's is the full check, so without an sslmode the
/// full check it is.
Expected<JdbcZiel> alsLibpqUrl(const std::string& url) {
  Expected<pg::ConnOptions> gelesen = pg::ParseConninfo(url);
  if (!gelesen) return Fail(Schwaerzen(gelesen.error().message(), url));
  if (abfrageNennt(url, "ssl") && !abfrageNennt(url, "sslmode")) {
    std::erase_if(*gelesen, [](const auto& kv) { return kv.first == "sslmode"; });
    gelesen->emplace_back("sslmode", "verify-full");
  }
  JdbcZiel z;
  z.optionen = std::move(*gelesen);
  return z;
}

/// The translated parameters into `z`, or the first refused one.
Status uebersetzen(const std::vector<Parameter>& abfrage, JdbcZiel& z) {
  std::map<std::string, std::string, std::less<>> w;
  for (const auto& [name, wert, nach_geheimem] : abfrage) {
    const std::optional<Art> art = detail::artVon(name);
    if (!art) return detail::nichtUnterstuetzt(nach_geheimem ? "xxxxx" : name);
    if (Status s = detail::tuningPruefen(*art, name, wert); !s.ok()) return s;
    if (*art == Art::kUebersetzt) w[name] = wert;
  }
  const auto hat = [&](std::string_view n) { return w.find(n) != w.end(); };
  for (std::string_view n : {"ApplicationName", "currentSchema", "options", "sslcert", "sslkey",
                             "sslrootcert", "sslpassword"}) {
    if (hat(n) && !durchreichbar(w.find(n)->second)) return ungueltig(n, w.find(n)->second);
  }
  if (hat("ApplicationName")) z.optionen.emplace_back("application_name", w["ApplicationName"]);
  // The driver sends the schema as the session's search_path, which wins
  // over one set in the options; here it follows them, and the later wins.
  std::string optionen = hat("options") ? w["options"] : "";
  if (hat("currentSchema")) {
    auto getrennt = ohneLoseFlucht(optionen);
    if (!getrennt) return ungueltig("options", optionen);
    optionen = std::move(*getrennt);
    optionen += (optionen.empty() ? "" : " ") + std::string("-c search_path=") +
                alsOptionswert(w["currentSchema"]);
  }
  if (!optionen.empty()) z.optionen.emplace_back("options", optionen);
  if (hat("connectTimeout")) {
    const auto n = ganzzahl(w["connectTimeout"]);
    if (!n || *n < 0 || *n > detail::kMaxSekunden)
      return ungueltig("connectTimeout", w["connectTimeout"]);
    z.optionen.emplace_back("connect_timeout", std::to_string(*n));
  }
  if (hat("loginTimeout")) {
    const auto s = detail::sekunden(w["loginTimeout"]);
    if (!s) return ungueltig("loginTimeout", w["loginTimeout"]);
    // Whole milliseconds, as the driver counts them; none or less: no bound.
    if (*s * 1000 >= 1) {
      const double ms = std::min(std::floor(*s * 1000), 1e12);
      z.regeln.login_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    }
  }
  if (hat("targetServerType")) {
    const auto art = serverart(w["targetServerType"]);
    if (!art) return ungueltig("targetServerType", w["targetServerType"]);
    z.optionen.emplace_back("target_session_attrs", art->first);
    z.regeln.prefer = art->second;
  }
  if (hat("tcpKeepAlive")) {
    z.optionen.emplace_back("keepalives", gleichOhneFall(w["tcpKeepAlive"], "true") ? "1" : "0");
  }
  if (hat("sslmode")) {
    // The driver takes the mode in any case; libpq only in lower case.
    const auto mode = std::find_if(kSslModes.begin(), kSslModes.end(), [&](std::string_view m) {
      return gleichOhneFall(w["sslmode"], m);
    });
    if (mode == kSslModes.end()) return ungueltig("sslmode", w["sslmode"]);
    z.optionen.emplace_back("sslmode", std::string(*mode));
  } else if (hat("ssl") && (w["ssl"].empty() || gleichOhneFall(w["ssl"], "true"))) {
    // The driver's ssl verifies the server's certificate and name.
    z.optionen.emplace_back("sslmode", "verify-full");
  }
  for (std::string_view n : {"sslcert", "sslkey", "sslrootcert", "sslpassword"}) {
    if (hat(n)) z.optionen.emplace_back(std::string(n), w.find(n)->second);
  }
  return Status::Ok();
}

}  // namespace

Expected<JdbcZiel> JdbcLesen(std::string_view url, std::string_view user) {
  constexpr std::string_view kSchema = "postgresql:";
  const std::size_t frage = url.find('?');
  const std::string_view server = url.substr(0, frage);
  std::optional<Adresse> adresse;
  std::optional<std::vector<Parameter>> abfrage;
  if (server.starts_with(kSchema)) adresse = adresseLesen(server.substr(kSchema.size()));
  if (adresse) {
    abfrage =
        abfrageLesen(frage == std::string_view::npos ? std::string_view() : url.substr(frage + 1));
  }
  if (!adresse || !abfrage) return alsLibpqUrl(std::string(url));

  JdbcZiel z;
  std::string hosts, ports;
  for (const auto& [host, port] : adresse->hosts) {
    if (!durchreichbar(host)) return Fail(ungueltig("PGHOST", host));
    hosts += (hosts.empty() ? "" : ",") + host;
    ports += (ports.empty() ? "" : ",") + port;
  }
  z.optionen = {{"host", hosts}, {"port", ports}};
  if (adresse->datenbank && !adresse->datenbank->empty()) {
    if (!durchreichbar(*adresse->datenbank)) {
      return Fail(ungueltig("PGDBNAME", *adresse->datenbank));
    }
    z.optionen.emplace_back("dbname", *adresse->datenbank);
  }
  if (Status s = uebersetzen(*abfrage, z); !s.ok()) return Fail(s.error());
  // The driver sends no database then, and the server takes the user's name.
  if (std::none_of(z.optionen.begin(), z.optionen.end(),
                   [](const auto& kv) { return kv.first == "dbname"; })) {
    z.optionen.emplace_back("dbname", std::string(user));
  }
  // The driver reads none of libpq's variables, so neither does its URL here.
  z.regeln.ignore_environment = true;
  return z;
}

}  // namespace marlox::zentrale
