// File-name patterns for the domain log root joined with "*/*". The root is
// taken as written, so characters of it that mean something in a pattern do
// so here as well; a malformed pattern matches nothing.
#include <sys/stat.h>

#include <algorithm>

#include "base/paths.h"
#include "base/text.h"
#include "logrotate/intern.h"
#include "logrotate/logrotate.h"

namespace marlox::logrotate::detail {
namespace {

Error schlechtesMuster() { return Error("syntax error in pattern"); }

/// A code point of `s` at its start; an invalid byte is U+FFFD.
char32_t rune(std::string_view s, std::size_t& len) {
  const text::Rune r = text::DecodeRune(s);
  len = static_cast<std::size_t>(r.len);
  return r.valid ? r.cp : U'\uFFFD';
}

/// Splits off the leading stars and the chunk up to the next star outside a class.
struct Stueck {
  bool stern = false;
  std::string_view chunk;
  std::string_view rest;
};
Stueck scanChunk(std::string_view p) {
  Stueck s;
  while (!p.empty() && p.front() == '*') {
    p.remove_prefix(1);
    s.stern = true;
  }
  bool klasse = false;
  std::size_t i = 0;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (c == '[') {
      klasse = true;
    } else if (c == ']') {
      klasse = false;
    } else if (c == '*' && !klasse) {
      break;
    }
  }
  s.chunk = p.substr(0, i);
  s.rest = p.substr(i);
  return s;
}

/// One character of a class, possibly escaped.
[[nodiscard]] Expected<char32_t> klassenZeichen(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']')
    return Fail(schlechtesMuster());
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(schlechtesMuster());
  }
  const text::Rune r = text::DecodeRune(chunk);
  if (!r.valid) return Fail(schlechtesMuster());
  chunk.remove_prefix(static_cast<std::size_t>(r.len));
  if (chunk.empty()) return Fail(schlechtesMuster());
  return r.cp;
}

/// Matches `chunk` at the start of `s`; the rest of `s` when it matched.
/// After a mismatch the chunk is still read to the end to check its syntax.
struct Ergebnis {
  bool ok = false;
  std::string_view rest;
};
[[nodiscard]] Expected<Ergebnis> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          std::size_t n;
          r = rune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negiert = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negiert = true;
          chunk.remove_prefix(1);
        }
        bool treffer = false;
        for (int n = 0;; ++n) {
          if (!chunk.empty() && chunk.front() == ']' && n > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = klassenZeichen(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            auto h = klassenZeichen(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) treffer = true;
        }
        if (treffer == negiert) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          std::size_t n;
          rune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(schlechtesMuster());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return Ergebnis{};
  return Ergebnis{true, s};
}

bool hatMeta(std::string_view p) { return p.find_first_of("*?[\\") != p.npos; }

/// Appends the entries of `dir` matching `muster`, sorted; a directory that
/// cannot be read adds nothing.
Status globIn(const std::string& dir, std::string_view muster, std::vector<std::string>& treffer) {
  auto d = fileutil::Dir::Open(dir);
  if (!d) return Status::Ok();
  auto eintraege = d->List();
  if (!eintraege) return Status::Ok();
  for (const fileutil::Entry& e : *eintraege) {
    auto ok = passt(muster, e.name);
    if (!ok) return ok.error();
    if (*ok) treffer.push_back(paths::Join({dir, e.name}));
  }
  return Status::Ok();
}

}  // namespace

[[nodiscard]] Expected<bool> passt(std::string_view muster, std::string_view name) {
  while (!muster.empty()) {
    const Stueck st = scanChunk(muster);
    muster = st.rest;
    if (st.stern && st.chunk.empty()) return name.find('/') == name.npos;
    auto m = matchChunk(st.chunk, name);
    if (!m) return Fail(m.error());
    if (m->ok && (m->rest.empty() || !muster.empty())) {
      name = m->rest;
      continue;
    }
    bool weiter = false;
    if (st.stern) {
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t = matchChunk(st.chunk, name.substr(i + 1));
        if (!t) return Fail(t.error());
        if (t->ok) {
          if (muster.empty() && !t->rest.empty()) continue;
          name = t->rest;
          weiter = true;
          break;
        }
      }
    }
    if (weiter) continue;
    // No match; the rest of the pattern must still be well-formed.
    while (!muster.empty()) {
      const Stueck r = scanChunk(muster);
      muster = r.rest;
      if (auto t = matchChunk(r.chunk, ""); !t) return Fail(t.error());
    }
    return false;
  }
  return name.empty();
}

[[nodiscard]] Expected<std::vector<std::string>> glob(const std::string& muster, int tiefe) {
  // Each directory part that holds a pattern character is expanded first and
  // its matches searched for the last element. The parts are taken apart
  // here, deepest last, and expanded on the way back, so a root of any length
  // costs heap, not stack; beyond kGlobTiefe nested parts the pattern counts
  // as malformed.
  {
    // The levels counted first without checking each one's syntax, which
    // costs the whole part every time: a pattern far too deep fails at once.
    int ebenen = 1;
    std::size_t ende = muster.size();
    const std::size_t meta = muster.find_first_of("*?[\\");
    while (meta < ende) {
      const std::size_t schnitt = muster.rfind('/', ende - 1);
      if (schnitt == muster.npos || schnitt == 0 || meta >= schnitt) break;
      ++ebenen;
      ende = schnitt;
    }
    if (tiefe + ebenen > kGlobTiefe) return Fail(schlechtesMuster());
  }
  std::vector<std::string> dateien;  ///< the last element of each level, outermost first
  std::vector<std::string> treffer;
  std::string p = muster;
  for (;; ++tiefe) {
    if (tiefe >= kGlobTiefe) return Fail(schlechtesMuster());
    if (auto ok = passt(p, ""); !ok) return Fail(ok.error());
    if (!hatMeta(p)) {
      struct stat st;
      if (p.find('\0') == p.npos && ::lstat(p.c_str(), &st) == 0) treffer.push_back(p);
      break;
    }
    // Split after the last "/"; the directory part loses that "/" unless it is the root.
    const std::size_t schnitt = p.rfind('/');
    std::string datei = p.substr(schnitt == p.npos ? 0 : schnitt + 1);
    std::string dir = schnitt == p.npos ? std::string(".")
                      : schnitt == 0    ? std::string("/")
                                        : p.substr(0, schnitt);
    if (!hatMeta(dir)) {
      if (Status e = globIn(dir, datei, treffer); !e.ok()) return Fail(e.error());
      break;
    }
    if (dir == p) return Fail(schlechtesMuster());
    dateien.push_back(std::move(datei));
    p = std::move(dir);
  }
  while (!dateien.empty()) {
    std::vector<std::string> weiter;
    for (const std::string& d : treffer) {
      if (Status e = globIn(d, dateien.back(), weiter); !e.ok()) return Fail(e.error());
    }
    treffer = std::move(weiter);
    dateien.pop_back();
  }
  return treffer;
}

}  // namespace marlox::logrotate::detail
