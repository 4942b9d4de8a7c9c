#include "zentrale/schwaerzen.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "pg/pg.h"
#include "zentrale/intern.h"

namespace marlox::zentrale {
namespace {

struct Woerter {
  std::set<std::string, std::less<>> alle, geheim;
};

const Woerter& woerter() {
  static const Woerter w = [] {
    Woerter r;
    for (const pg::Keyword& k : pg::Keywords()) {
      r.alle.insert(k.name);
      if (k.secret) r.geheim.insert(k.name);
    }
    return r;
  }();
  return w;
}

void markieren(std::vector<bool>& m, std::size_t von, std::size_t bis) {
  for (std::size_t i = von; i < bis && i < m.size(); ++i) m[i] = true;
}

// A "scheme://user:password@host/..." part that starts at `schema` (its
// "://") and ends before `bis`: the password, and the values of secret
// options in its query (their names may be percent-encoded). As libpq reads
// a URI, the user part ends at an "@" before the first "/"; a password with
// a raw "@" in it reaches to the last one.
void uriSpannen(std::string_view s, std::size_t schema, std::size_t bis, std::vector<bool>& m) {
  const std::size_t rest = schema + 3;
  const std::size_t ende = std::min(s.find('/', rest), bis);
  const std::string_view netz = s.substr(rest, ende - rest);
  if (const auto at = netz.rfind('@'); at != std::string_view::npos) {
    if (const auto colon = netz.substr(0, at).find(':'); colon != std::string_view::npos) {
      markieren(m, rest + colon + 1, rest + at);
    }
  }
  const auto frage = s.find('?', rest);
  if (frage >= bis) return;
  // A raw "&" inside a secret value makes libpq take the rest of it for
  // parameters of their own, which it quotes when it refuses them: the
  // secret reaches to the next part that libpq accepts as a parameter.
  bool imGeheimen = false;
  for (std::size_t a = frage + 1; a <= bis;) {
    const std::size_t e = std::min(s.find('&', a), bis);
    const std::string_view teil = s.substr(a, e - a);
    const auto eq = teil.find('=');
    const std::string name =
        eq == std::string_view::npos ? std::string() : detail::uriDekodiert(teil.substr(0, eq));
    const bool parameter =
        eq != std::string_view::npos && (woerter().alle.contains(name) || name == "ssl");
    if (imGeheimen && !parameter) {
      markieren(m, a, e);
    } else {
      imGeheimen = parameter && woerter().geheim.contains(name);
      if (imGeheimen) markieren(m, a + eq + 1, e);
    }
    a = e + 1;
  }
}

// key=value form, read as libpq reads it. An unquoted secret value with a
// space in it makes libpq take its later words for keywords and name them
// in its error; those words count as the secret up to the first keyword
// libpq knows.
void stichwortSpannen(std::string_view s, std::vector<bool>& m) {
  std::size_t i = 0;
  const auto leer = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  bool nachGeheimem = false;
  while (true) {
    leer();
    if (i >= s.size()) return;
    const std::size_t kAnfang = i;
    while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::string_view wort = s.substr(kAnfang, i - kAnfang);
    const bool bekannt = woerter().alle.contains(wort);
    const bool geheim = woerter().geheim.contains(wort);
    // A later word of a secret: blacked out, and so is its value, if any.
    const bool fortsetzung = nachGeheimem && !bekannt;
    if (fortsetzung) markieren(m, kAnfang, i);
    if (nachGeheimem && bekannt) nachGeheimem = false;
    leer();
    if (i >= s.size() || s[i] != '=') continue;
    ++i;
    leer();
    const std::size_t vAnfang = i;
    bool gequotet = false;
    if (i < s.size() && s[i] == '\'') {
      gequotet = true;
      for (++i; i < s.size() && s[i] != '\''; ++i) {
        if (s[i] == '\\') ++i;
      }
      if (i < s.size()) ++i;
    } else {
      for (; i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])); ++i) {
        if (s[i] == '\\') ++i;
      }
    }
    if (geheim || fortsetzung) markieren(m, vAnfang, i);
    nachGeheimem = geheim && !gequotet;
  }
}

// libpq quotes whole pieces of the string: a value, a word, a query part.
// Only a place where the quoted text begins and ends at such edges can be
// the one quoted (a quoted "=" is not the "=" inside a password "a=b").
bool istGrenze(char c) {
  return std::isspace(static_cast<unsigned char>(c)) ||
         std::string_view("&?=/:@,'").find(c) != std::string_view::npos;
}

bool ganzesStueck(std::string_view s, std::size_t p, std::size_t n) {
  const bool vorn = p == 0 || istGrenze(s[p - 1]);
  const bool hinten = p + n == s.size() || istGrenze(s[p + n]);
  return vorn && hinten;
}

}  // namespace

namespace detail {

int hexWert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string uriDekodiert(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexWert(s[i + 1]) >= 0 && hexWert(s[i + 2]) >= 0) {
      out += static_cast<char>(hexWert(s[i + 1]) * 16 + hexWert(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace detail

std::string Schwaerzen(std::string_view meldung, std::string_view conninfo) {
  std::vector<bool> geheim(conninfo.size(), false);
  // libpq reads a URI only where the string begins with its own scheme;
  // anything else it reads as key=value words.
  const bool uri = conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://");
  if (!uri) stichwortSpannen(conninfo, geheim);
  // A URL wherever it stands, whatever its scheme is spelt like or what is
  // in front of it ("JDBC:", a blank, a quote from the environment file):
  // libpq then quotes the word it is in, its password with it. In key=value
  // words the URL ends with its word.
  for (auto p = conninfo.find("://"); p != std::string_view::npos;
       p = conninfo.find("://", p + 3)) {
    std::size_t bis = conninfo.size();
    if (!uri) {
      bis = p;
      while (bis < conninfo.size() && !std::isspace(static_cast<unsigned char>(conninfo[bis]))) {
        ++bis;
      }
    }
    uriSpannen(conninfo, p, bis, geheim);
  }
  std::vector<bool> m(meldung.size(), false);
  const auto abbilden = [&](std::size_t an, std::string_view stueck) {
    if (stueck.empty()) return;
    for (auto p = conninfo.find(stueck); p != std::string_view::npos;
         p = conninfo.find(stueck, p + 1)) {
      if (!ganzesStueck(conninfo, p, stueck.size())) continue;
      for (std::size_t i = 0; i < stueck.size(); ++i) {
        if (geheim[p + i]) m[an + i] = true;
      }
    }
  };
  // The whole string where it is quoted whole, then each quoted piece.
  for (auto p = meldung.find(conninfo); !conninfo.empty() && p != std::string_view::npos;
       p = meldung.find(conninfo, p + 1)) {
    abbilden(p, conninfo);
  }
  for (std::size_t a = meldung.find('"'); a != std::string_view::npos;) {
    const std::size_t e = meldung.find('"', a + 1);
    if (e == std::string_view::npos) break;
    abbilden(a + 1, meldung.substr(a + 1, e - a - 1));
    a = meldung.find('"', e + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < meldung.size(); ++i) {
    if (!m[i]) {
      out += meldung[i];
    } else if (i == 0 || !m[i - 1]) {
      out += "xxxxx";
    }
  }
  return out;
}

}  // namespace marlox::zentrale
