// The preview's diff of a file the run would write: the hunks of `diff -u`
// (three lines of context), from a shortest edit script.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "plan/plan.h"

namespace marlox::plan {
namespace {

constexpr std::size_t kGrenze = 64 * 1024;
constexpr std::size_t kKontext = 3;

/// Text: no NUL byte and valid UTF-8, as a reader of the diff needs it.
bool istText(std::string_view s) {
  while (!s.empty()) {
    const text::Rune r = text::DecodeRune(s);
    if (!r.valid || r.cp == 0) return false;
    s.remove_prefix(static_cast<std::size_t>(r.len));
  }
  return true;
}

/// The lines with their line ends; the last may lack one.
std::vector<std::string_view> zeilen(std::string_view s) {
  std::vector<std::string_view> z;
  std::size_t anfang = 0;
  while (anfang < s.size()) {
    const std::size_t nl = s.find('\n', anfang);
    const std::size_t ende = nl == std::string_view::npos ? s.size() : nl + 1;
    z.push_back(s.substr(anfang, ende - anfang));
    anfang = ende;
  }
  return z;
}

enum class Op { kGleich, kWeg, kNeu };
struct Schritt {
  Op op;
  std::size_t a;  ///< index in the old lines (kGleich, kWeg)
  std::size_t b;  ///< index in the new lines (kGleich, kNeu)
};

/// A shortest edit script (Myers), deletions before insertions in a change.
std::vector<Schritt> skript(const std::vector<std::string_view>& a,
                            const std::vector<std::string_view>& b) {
  const long n = static_cast<long>(a.size());
  const long m = static_cast<long>(b.size());
  const long max = n + m;
  std::vector<long> v(static_cast<std::size_t>(2 * max + 2), 0);
  std::vector<std::vector<long>> spuren;
  const auto at = [&](std::vector<long>& vv, long k) -> long& {
    return vv[static_cast<std::size_t>(k + max + 1)];
  };
  long d_ende = 0;
  for (long d = 0; d <= max; ++d) {
    spuren.push_back(v);
    bool fertig = false;
    for (long k = -d; k <= d; k += 2) {
      long x =
          (k == -d || (k != d && at(v, k - 1) < at(v, k + 1))) ? at(v, k + 1) : at(v, k - 1) + 1;
      long y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      at(v, k) = x;
      if (x >= n && y >= m) {
        fertig = true;
        break;
      }
    }
    if (fertig) {
      d_ende = d;
      break;
    }
  }
  // Walk back through the saved frontiers.
  std::vector<Schritt> rueck;
  long x = n;
  long y = m;
  for (long d = d_ende; d > 0; --d) {
    std::vector<long>& vv = spuren[static_cast<std::size_t>(d)];
    const long k = x - y;
    const bool nach_unten = k == -d || (k != d && at(vv, k - 1) < at(vv, k + 1));
    const long pk = nach_unten ? k + 1 : k - 1;
    const long px = at(vv, pk);
    const long py = px - pk;
    while (x > px + (nach_unten ? 0 : 1) && y > py + (nach_unten ? 1 : 0)) {
      --x;
      --y;
      rueck.push_back({Op::kGleich, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
    }
    if (nach_unten) {
      --y;
      rueck.push_back({Op::kNeu, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
    } else {
      --x;
      rueck.push_back({Op::kWeg, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
    }
  }
  while (x > 0 && y > 0) {
    --x;
    --y;
    rueck.push_back({Op::kGleich, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
  }
  std::vector<Schritt> s(rueck.rbegin(), rueck.rend());
  // diff shows the lines that go before the lines that come in their place.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i;
    while (j < s.size() && s[j].op != Op::kGleich) ++j;
    std::stable_partition(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(j),
                          [](const Schritt& t) { return t.op == Op::kWeg; });
    i = j == i ? i + 1 : j;
  }
  return s;
}

/// "l,s" of a hunk header as diff writes it: "l" alone for one line, the
/// line before for none.
std::string bereich(std::size_t anfang, std::size_t laenge) {
  if (laenge == 1) return std::to_string(anfang + 1);
  return std::to_string(laenge == 0 ? anfang : anfang + 1) + "," + std::to_string(laenge);
}

void zeile(std::string& aus, char zeichen, std::string_view z) {
  aus.push_back(zeichen);
  aus.append(z);
  if (z.empty() || z.back() != '\n') aus += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string Unterschied(const std::string& pfad, const std::optional<std::string>& alt,
                        const std::string& neu) {
  const std::string_view vorher = alt ? std::string_view(*alt) : std::string_view();
  if (alt && *alt == neu) return "";
  if (vorher.size() > kGrenze || neu.size() > kGrenze || !istText(vorher) || !istText(neu)) {
    return "";
  }
  const auto a = zeilen(vorher);
  const auto b = zeilen(neu);
  const std::vector<Schritt> s = skript(a, b);

  std::string aus = "--- " + (alt ? pfad : std::string("/dev/null")) + "\n+++ " + pfad + "\n";
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i].op == Op::kGleich) ++i;
    if (i == s.size()) break;
    // A hunk: the change with up to three lines before, and changes closer
    // than twice the context joined into it.
    std::size_t anfang = i >= kKontext ? i - kKontext : 0;
    std::size_t ende = i;
    for (;;) {
      while (ende < s.size() && s[ende].op != Op::kGleich) ++ende;
      std::size_t gleich = ende;
      while (gleich < s.size() && s[gleich].op == Op::kGleich) ++gleich;
      if (gleich < s.size() && gleich - ende <= 2 * kKontext) {
        ende = gleich;
        continue;
      }
      ende = std::min(ende + kKontext, gleich);
      break;
    }
    std::size_t a_anfang = s[anfang].a;
    std::size_t b_anfang = s[anfang].b;
    std::size_t a_laenge = 0;
    std::size_t b_laenge = 0;
    for (std::size_t k = anfang; k < ende; ++k) {
      if (s[k].op != Op::kNeu) ++a_laenge;
      if (s[k].op != Op::kWeg) ++b_laenge;
    }
    aus += "@@ -" + bereich(a_anfang, a_laenge) + " +" + bereich(b_anfang, b_laenge) + " @@\n";
    for (std::size_t k = anfang; k < ende; ++k) {
      switch (s[k].op) {
        case Op::kGleich:
          zeile(aus, ' ', a[s[k].a]);
          break;
        case Op::kWeg:
          zeile(aus, '-', a[s[k].a]);
          break;
        case Op::kNeu:
          zeile(aus, '+', b[s[k].b]);
          break;
      }
    }
    i = ende;
  }
  return aus;
}

}  // namespace marlox::plan
