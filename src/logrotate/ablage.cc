// Reading the retention file. The decoder streams the JSON members in file
// order, so that of two keys naming the same field (exactly or in another
// letter case) the later one wins, and maps them onto the record by hand.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/json_leser.h"
#include "base/text.h"
#include "logrotate/intern.h"
#include "logrotate/logrotate.h"

namespace marlox::logrotate {
namespace {

using Json = nlohmann::ordered_json;

/// Letter-case-blind equality of a key from the file with a field name
/// (ASCII): Unicode simple case folding, which adds the Kelvin sign for "k"
/// and the long s for "s".
bool gleicherName(std::string_view key, std::string_view feld) {
  std::size_t i = 0;
  for (const char c : feld) {
    if (i >= key.size()) return false;
    const text::Rune r = text::DecodeRune(key.substr(i));
    i += static_cast<std::size_t>(r.len);
    if (!r.valid) return false;
    const char32_t lc = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    const char32_t lr = (r.cp >= 'A' && r.cp <= 'Z') ? r.cp - 'A' + 'a' : r.cp;
    if (lr == lc) continue;
    if (lc == 'k' && r.cp == U'\u212A') continue;
    if (lc == 's' && r.cp == U'\u017F') continue;
    return false;
  }
  return i == key.size();
}

enum class Art { kText, kBool, kZahl, kListe, kConfig };

struct Feld {
  const char* name;
  Art art;
  void* ziel;
  std::string pfad;  ///< for messages
};

class Leser : public json::SaxLeser<Json> {
 public:
  explicit Leser(Ablage& a) : ablage_(a) {}

  bool null() override {
    if (Feld* f = ziel()) {
      // null leaves a value as it is; a list becomes empty.
      if (f->art == Art::kListe) liste(*f).clear();
    } else if (imListe()) {
      stapel_.back().liste->emplace_back();
    }
    return true;
  }
  bool boolean(bool v) override {
    if (oben("boolean")) return true;
    if (Feld* f = ziel()) {
      if (f->art == Art::kBool) {
        *static_cast<bool*>(f->ziel) = v;
      } else {
        falsch("boolean", *f);
      }
    } else if (imListe()) {
      falschesElement("boolean");
    }
    return true;
  }
  bool number_integer(number_integer_t v) override { return zahl(v, std::to_string(v), true); }
  bool number_unsigned(number_unsigned_t v) override {
    const bool passt = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return zahl(passt ? static_cast<std::int64_t>(v) : 0, std::to_string(v), passt);
  }
  bool number_float(number_float_t, const string_t& s) override { return zahl(0, s, false); }
  bool binary(binary_t&) override { return true; }
  bool string(string_t& s) override {
    if (oben("string")) return true;
    if (Feld* f = ziel()) {
      if (f->art == Art::kText) {
        *static_cast<std::string*>(f->ziel) = s;
      } else {
        falsch("string", *f);
      }
    } else if (imListe()) {
      stapel_.back().liste->push_back(s);
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (stapel_.empty()) {
      stapel_.push_back(ablageEbene());
      return true;
    }
    if (Feld* f = ziel()) {
      if (f->art == Art::kConfig) {
        // A second object for the settings fills the same record further.
        stapel_.push_back(configEbene(*static_cast<Config*>(f->ziel)));
        return true;
      }
      falsch("object", *f);
    } else if (imListe()) {
      falschesElement("object");
    }
    stapel_.push_back(Ebene{});
    return true;
  }
  bool start_array(std::size_t) override {
    if (oben("array")) {
    } else if (Feld* f = ziel()) {
      if (f->art == Art::kListe) {
        liste(*f).clear();
        Ebene e;
        e.liste = &liste(*f);
        e.listenname = f->pfad;
        stapel_.push_back(std::move(e));
        return true;
      }
      falsch("array", *f);
    } else if (imListe()) {
      falschesElement("array");
    }
    stapel_.push_back(Ebene{});
    return true;
  }
  bool key(string_t& k) override {
    Ebene& e = stapel_.back();
    e.aktuell = nullptr;
    for (Feld& f : e.felder) {
      if (k == f.name) e.aktuell = &f;
    }
    if (e.aktuell == nullptr) {
      for (Feld& f : e.felder) {
        if (e.aktuell == nullptr && gleicherName(k, f.name)) e.aktuell = &f;
      }
    }
    return true;
  }
  bool end_object() override {
    stapel_.pop_back();
    return true;
  }
  bool end_array() override {
    stapel_.pop_back();
    return true;
  }

 private:
  /// One open object or array. A record level has fields; a list level a
  /// list; a level with neither is skipped over.
  struct Ebene {
    std::vector<Feld> felder;
    Feld* aktuell = nullptr;
    std::vector<std::string>* liste = nullptr;
    std::string listenname;
  };

  Ebene ablageEbene() {
    Ebene e;
    e.felder = {{"_", Art::kText, &ablage_.Marker, "_"},
                {"hinweis", Art::kText, &ablage_.Hinweis, "hinweis"},
                {"aufbewahrung", Art::kConfig, &ablage_.Config, "aufbewahrung"},
                {"verzeichnisse", Art::kListe, &ablage_.Verzeichnisse, "verzeichnisse"}};
    return e;
  }
  static Ebene configEbene(Config& c) {
    Ebene e;
    e.felder = {{"enabled", Art::kBool, &c.Enabled, ""},
                {"keepDays", Art::kZahl, &c.KeepDays, ""},
                {"compress", Art::kBool, &c.Compress, ""},
                {"maxMb", Art::kZahl, &c.MaxMB, ""},
                {"journalKeepDays", Art::kZahl, &c.JournalKeepDays, ""},
                {"wildflyKeepDays", Art::kZahl, &c.WildflyKeepDays, ""},
                {"wurzeln", Art::kListe, &c.Wurzeln, ""},
                {"logWurzel", Art::kText, &c.LogWurzel, ""}};
    for (Feld& f : e.felder) f.pfad = std::string("aufbewahrung.") + f.name;
    return e;
  }

  /// The field the next value goes into, if any.
  Feld* ziel() {
    if (stapel_.empty()) return nullptr;
    Feld* f = stapel_.back().aktuell;
    stapel_.back().aktuell = nullptr;  // a value is taken once
    return f;
  }
  bool imListe() const { return !stapel_.empty() && stapel_.back().liste != nullptr; }
  static std::vector<std::string>& liste(const Feld& f) {
    return *static_cast<std::vector<std::string>*>(f.ziel);
  }

  bool zahl(std::int64_t v, const std::string& literal, bool ganz) {
    if (oben("number")) {
    } else if (Feld* f = ziel()) {
      if (f->art != Art::kZahl) {
        falsch("number", *f);
      } else if (!ganz) {
        fehler("cannot decode number " + literal + " into \"" + f->pfad +
               "\" (64-bit integer expected)");
      } else {
        *static_cast<std::int64_t*>(f->ziel) = v;
      }
    } else if (imListe()) {
      falschesElement("number");
    }
    return true;
  }

  /// True for a value that is the whole file; only an object or null decode.
  bool oben(const char* art) {
    if (!stapel_.empty()) return false;
    fehler(std::string("cannot decode ") + art + " into the retention record (object expected)");
    return true;
  }

  void falsch(const char* art, const Feld& f) {
    static constexpr const char* kErwartet[] = {"string", "boolean", "integer", "array", "object"};
    fehler(std::string("cannot decode ") + art + " into \"" + f.pfad + "\" (" +
           kErwartet[static_cast<int>(f.art)] + " expected)");
  }
  void falschesElement(const char* art) {
    stapel_.back().liste->emplace_back();
    fehler(std::string("cannot decode ") + art + " into an element of \"" +
           stapel_.back().listenname + "\" (string expected)");
  }
  void fehler(std::string text) {
    if (artfehler.empty()) artfehler = std::move(text);
  }

  Ablage& ablage_;
  std::vector<Ebene> stapel_;
};

}  // namespace

[[nodiscard]] Expected<Ablage> AblageLesen(const std::string& path) {
  auto inhalt = files::ReadFile(path);
  if (!inhalt) return Fail(inhalt.error());
  Ablage a;
  Leser leser(a);
  Json::sax_parse(*inhalt, &leser);
  if (!leser.syntaxfehler.empty()) return Fail(leser.syntaxfehler);
  if (!leser.artfehler.empty()) return Fail(leser.artfehler);
  for (std::string& v : a.Verzeichnisse) v = std::string(text::TrimSpace(v));
  return a;
}

Config Config::Normalisiert() const {
  Config n = *this;
  if (n.KeepDays < 1 || n.KeepDays > kHoechstTage) n.KeepDays = kStandardKeepDays;
  if (n.MaxMB < 0) n.MaxMB = 0;
  if (n.JournalKeepDays < 0 || n.JournalKeepDays > kHoechstTage) n.JournalKeepDays = 0;
  if (n.WildflyKeepDays < 0 || n.WildflyKeepDays > kHoechstTage) n.WildflyKeepDays = 0;
  n.Wurzeln = detail::entdoppelt(Wurzeln);
  return n;
}

std::string Config::Protokollwurzel(std::string_view standard) const {
  return LogWurzel.empty() ? std::string(standard) : LogWurzel;
}

namespace detail {

std::vector<std::string> entdoppelt(const std::vector<std::string>& wurzeln) {
  std::set<std::string> genommen;
  for (const std::string& w : wurzeln) {
    const std::string_view s = text::TrimRight(text::TrimSpace(w), '/');
    if (s.empty() || s.front() != '/') continue;
    genommen.emplace(s);
  }
  return {genommen.begin(), genommen.end()};
}

}  // namespace detail

}  // namespace marlox::logrotate
