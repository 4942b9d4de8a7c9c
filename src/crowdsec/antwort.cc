// Decoding cscli's collection listing. The reply is read as a record with a
// list "collections" of records with a "name": keys match exactly or without
// regard to ASCII letter case, unknown members are skipped, a later duplicate
// wins, null leaves a field empty, and a value of the wrong kind is an error.
// A streaming reader keeps the members in reply order, which a later-wins rule
// over differently cased keys needs.
#include <nlohmann/json.hpp>

#include "base/json_leser.h"
#include "crowdsec/crowdsec.h"
#include "crowdsec/intern.h"

namespace marlox::crowdsec::detail {
namespace {

// Folds only the letters of key, so feld must be given in lower case, as both callers do.
bool gleicherSchluessel(std::string_view key, std::string_view feld) {
  if (key.size() != feld.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char a = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
    if (a != feld[i]) return false;
  }
  return true;
}

// Keeps a stack of the open containers. Its top and the last key tell ziel() what the next value
// is for; wert() judges the plain values, and the start methods push a level that the end methods
// pop. For {"Collections":[{"name":"a"},{}]} the names are "a" and "". A value of the wrong kind
// is noted, but reading goes on.
class Leser : public json::SaxLeser<nlohmann::json> {
 public:
  std::vector<std::string> namen;

  bool null() override { return wert(Art::kNull); }
  bool boolean(bool) override { return wert(Art::kBool); }
  bool number_integer(number_integer_t) override { return wert(Art::kZahl); }
  bool number_unsigned(number_unsigned_t) override { return wert(Art::kZahl); }
  bool number_float(number_float_t, const string_t&) override { return wert(Art::kZahl); }
  // JSON text yields no binary values; the reader interface asks for the method all the same.
  bool binary(binary_t&) override { return wert(Art::kZahl); }
  bool string(string_t& s) override {
    if (ziel() == Ziel::kName) {
      // There is always a last entry here: a name is expected only directly inside an element, and
      // start_object added its entry. A repeated name overwrites the earlier one.
      namen.back() = s;
      return true;
    }
    return wert(Art::kText);
  }
  bool start_object(std::size_t) override {
    switch (ziel()) {
      case Ziel::kAntwort:
        stapel_.push_back(Ebene::kAntwort);
        return true;
      case Ziel::kEintrag:
        // Added before any key is seen, so an element without a name still counts, with an empty
        // one.
        namen.emplace_back();
        stapel_.push_back(Ebene::kEintrag);
        return true;
      case Ziel::kAnderes:
        stapel_.push_back(Ebene::kAnderes);
        return true;
      default:
        // Must come before the push, since falscheArt asks ziel() and would then see the new
        // level. The level is pushed even so: it makes the members be skipped and gives end_object
        // its match.
        falscheArt(Art::kObjekt);
        stapel_.push_back(Ebene::kAnderes);
        return true;
    }
  }
  bool start_array(std::size_t) override {
    if (ziel() == Ziel::kListe) {
      // A repeated "collections" replaces the names gathered from the earlier one.
      namen.clear();
      stapel_.push_back(Ebene::kListe);
      return true;
    }
    if (ziel() != Ziel::kAnderes) falscheArt(Art::kListe);
    stapel_.push_back(Ebene::kAnderes);
    return true;
  }
  bool key(string_t& k) override {
    schluessel_ = k;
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
  enum class Ebene { kAntwort, kListe, kEintrag, kAnderes };
  enum class Ziel { kAntwort, kListe, kEintrag, kName, kAnderes };
  enum class Art { kNull, kBool, kZahl, kText, kObjekt, kListe };

  /// What the next value is decoded into.
  Ziel ziel() const {
    if (stapel_.empty()) return Ziel::kAntwort;
    switch (stapel_.back()) {
      case Ebene::kAntwort:
        return gleicherSchluessel(schluessel_, "collections") ? Ziel::kListe : Ziel::kAnderes;
      case Ebene::kListe:
        return Ziel::kEintrag;
      case Ebene::kEintrag:
        return gleicherSchluessel(schluessel_, "name") ? Ziel::kName : Ziel::kAnderes;
      case Ebene::kAnderes:
        break;
    }
    return Ziel::kAnderes;
  }

  bool wert(Art art) {
    const Ziel z = ziel();
    if (z == Ziel::kAnderes) return true;
    if (art == Art::kNull) {
      // A null list drops names already gathered, and a null element adds an empty name. A null
      // name changes nothing, so an earlier duplicate's value stays.
      if (z == Ziel::kListe) namen.clear();
      if (z == Ziel::kEintrag) namen.emplace_back();
      return true;
    }
    falscheArt(art);
    return true;
  }

  void falscheArt(Art art) {
    // The first wrong kind is the one reported.
    if (!artfehler.empty()) return;
    // Indexed by the value of Art, so the order must match the enum's.
    static constexpr const char* kArten[] = {"null",   "boolean", "number",
                                             "string", "object",  "array"};
    std::string wo, erwartet;
    switch (ziel()) {
      case Ziel::kAntwort:
        wo = "the reply", erwartet = "object";
        break;
      case Ziel::kListe:
        wo = "\"collections\"", erwartet = "array";
        break;
      case Ziel::kEintrag:
        wo = "an element of \"collections\"", erwartet = "object";
        break;
      // Only a name gets here, because the callers sort out values that are skipped.
      default:
        wo = "\"name\"", erwartet = "string";
        break;
    }
    artfehler = std::string("cannot decode ") + kArten[static_cast<int>(art)] + " into " + wo +
                " (" + erwartet + " expected)";
  }

  std::vector<Ebene> stapel_;
  // The last key at any depth. After a nested object it is out of date, but the enclosing object
  // goes on with a new key or ends, and lists do not look at it.
  std::string schluessel_;
};

}  // namespace

[[nodiscard]] Expected<std::vector<std::string>> namenLesen(std::string_view json) {
  Leser leser;
  nlohmann::json::sax_parse(json, &leser);
  // Syntax comes first, so a broken reply is reported as such even if a wrong kind was noted
  // before the break.
  if (!leser.syntaxfehler.empty()) return Fail(leser.syntaxfehler);
  if (!leser.artfehler.empty()) return Fail(leser.artfehler);
  return std::move(leser.namen);
}

}  // namespace marlox::crowdsec::detail
