#include "marloxctl/flags.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/output.h"
#include "base/text.h"

namespace marlox::cli {
namespace {

// Sets bit 0x20, which turns 'X' (0x58) into 'x' (0x78). Only letters can land in a..z, so range
// checks on the result are exact.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

/// Underscores must stand between digits or right after a base prefix.
bool underscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1f" pass.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", has no digit after it.
  return saw != '_';
}

std::expected<std::uint64_t, IntError> parseUint(std::string_view s) {
  if (s.empty()) return std::unexpected(IntError::kParse);
  // Kept whole because the underscore check needs the base prefix that is cut off below.
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // Three characters are required so that a digit can follow the prefix. A bare "0x" falls
    // through to octal and fails there, since 'x' counts as 33.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // For "0" alone this leaves nothing to loop over, and the result stays 0.
      base = 8, s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Smallest n whose product with base no longer fits: 1844674407370955162 for base 10.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::unexpected(IntError::kParse);
    }
    if (d >= base) return std::unexpected(IntError::kParse);
    if (n >= cutoff) return std::unexpected(IntError::kRange);
    n *= base;
    const std::uint64_t n1 = n + d;
    // The product fitted but the digit may still wrap: for 18446744073709551616, n is
    // 18446744073709551610 and adding 6 gives 0.
    if (n1 < n) return std::unexpected(IntError::kRange);
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return std::unexpected(IntError::kParse);
  return n;
}

/// The words a switch accepts after "=".
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string Unverstanden(std::string_view wort) {
  return text::Quote(wort) + " wird nicht verstanden. Es wurde nichts verändert.";
}

int UnverstandenFehler(std::string_view wort) {
  out::PrintErr(Unverstanden(wort) + "\n");
  return 2;
}

std::expected<std::int64_t, IntError> ParseInt(std::string_view s) {
  if (s.empty()) return std::unexpected(IntError::kParse);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const auto un = parseUint(s);
  if (!un) return std::unexpected(un.error());
  // 2^63 is one too many for a positive value but exactly the magnitude of the lowest negative
  // one.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!neg && *un >= kCutoff) return std::unexpected(IntError::kRange);
  if (neg && *un > kCutoff) return std::unexpected(IntError::kRange);
  // The lowest value is returned directly, because its magnitude has no positive int64 counterpart
  // to negate.
  if (neg)
    return *un == kCutoff ? std::numeric_limits<std::int64_t>::min()
                          : -static_cast<std::int64_t>(*un);
  return static_cast<std::int64_t>(*un);
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  Option o;
  o.name = std::move(name);
  o.help = std::move(help);
  // Only the pointer is kept, so the target must outlive every parse.
  o.text = target;
  o.def_text = std::move(def);
  options_.push_back(std::move(o));
}

void FlagSet::Int(std::string name, std::int64_t* target, std::int64_t def, std::string help) {
  *target = def;
  Option o;
  o.name = std::move(name);
  o.help = std::move(help);
  o.kind = Option::Kind::kInt;
  o.number = target;
  o.def_number = def;
  options_.push_back(std::move(o));
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  Option o;
  o.name = std::move(name);
  o.help = std::move(help);
  o.kind = Option::Kind::kBool;
  o.flag = target;
  o.def_flag = def;
  options_.push_back(std::move(o));
}

FlagSet::Option* FlagSet::find(std::string_view name) {
  // The first declaration of a name wins. The pointer returned goes into the vector and holds only
  // until another option is declared.
  for (Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

FlagSet::Parsed FlagSet::TryParse(const Args& args) {
  const auto fail = [](std::string msg) { return Parsed{Outcome::kFail, std::move(msg)}; };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    const std::size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Option* opt = find(name);
    if (opt == nullptr) {
      if (name == "help" || name == "h") return Parsed{Outcome::kHelp, ""};
      return fail("flag provided but not defined: -" + name);
    }
    if (opt->kind == Option::Kind::kBool) {
      // A switch never takes the next argument: "--json jetzt" leaves the word.
      const auto b = has_value ? parseBool(value) : std::optional<bool>(true);
      if (!b) {
        return fail("invalid boolean value " + text::Quote(value) + " for -" + name +
                    ": parse error");
      }
      *opt->flag = *b;
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (opt->kind == Option::Kind::kInt) {
      const auto n = ParseInt(value);
      if (!n) {
        return fail("invalid value " + text::Quote(value) + " for flag -" + name + ": " +
                    (n.error() == IntError::kRange ? "value out of range" : "parse error"));
      }
      *opt->number = *n;
    } else {
      *opt->text = value;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (!rest_.empty()) return Parsed{Outcome::kUnread, Unverstanden(rest_.front())};
  return {};
}

void FlagSet::Parse(const Args& args) {
  const Parsed p = TryParse(args);
  switch (p.outcome) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      out::PrintErr(Usage());
      out::Exit(0);
    case Outcome::kFail:
      out::PrintErr(p.message + "\n" + Usage());
      out::Exit(2);
    case Outcome::kUnread:
      out::PrintErr(p.message + "\n");
      out::Exit(2);
  }
}

std::string FlagSet::Usage() const {
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string u = "Usage of " + name_ + ":\n";
  for (const Option* o : sorted) {
    using K = Option::Kind;
    u += "  -" + o->name;
    if (o->kind == K::kInt) u += " int";
    if (o->kind == K::kText) u += " string";
    u += "\n    \t" + o->help;
    if (o->kind == K::kInt && o->def_number != 0) {
      u += " (default " + std::to_string(o->def_number) + ")";
    }
    if (o->kind == K::kText && !o->def_text.empty()) {
      u += " (default " + text::Quote(o->def_text) + ")";
    }
    if (o->kind == K::kBool && o->def_flag) u += " (default true)";
    u += "\n";
  }
  return u;
}

}  // namespace marlox::cli
