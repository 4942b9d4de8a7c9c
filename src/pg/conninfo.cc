// Reading connection strings with libpq's own parser, so that what is
// checked is exactly what libpq will connect with.
#include <memory>

#include "nachladen/libpq.h"
#include "pg/pg.h"

namespace marlox::pg {

using nachladen::Pq;
namespace {

/// Owns the option array libpq's parser hands out.
struct OptionenFrei {
  void operator()(PQconninfoOption* o) const { Pq().PQconninfoFree(o); }
};
using OptionenPtr = std::unique_ptr<PQconninfoOption, OptionenFrei>;

/// Owns a message libpq allocated.
struct SpeicherFrei {
  void operator()(char* p) const { Pq().PQfreemem(p); }
};
using MeldungPtr = std::unique_ptr<char, SpeicherFrei>;

[[nodiscard]] Expected<OptionenPtr> parsen(std::string_view conninfo) {
  Expected<const nachladen::Libpq*> pq = nachladen::LibpqLaden();
  if (!pq) return Fail(pq.error());
  char* roh = nullptr;
  OptionenPtr opts((*pq)->PQconninfoParse(std::string(conninfo).c_str(), &roh));
  MeldungPtr meldung(roh);
  if (opts) return opts;
  std::string m = meldung ? meldung.get() : "out of memory";
  while (!m.empty() && m.back() == '\n') m.pop_back();
  return Fail(m);
}

}  // namespace

Expected<Parameter> ConninfoLesen(std::string_view conninfo) {
  Expected<OptionenPtr> opts = parsen(conninfo);
  if (!opts) return Fail(opts.error());
  Parameter params;
  for (const PQconninfoOption* o = opts->get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    params.emplace_back(o->keyword, o->val);
  }
  return params;
}

bool IstStichwort(std::string_view wort) {
  return !wort.empty() && parsen(std::string(wort) + "=x").has_value();
}

std::vector<std::pair<std::string, bool>> Stichwoerter() {
  std::vector<std::pair<std::string, bool>> out;
  Expected<const nachladen::Libpq*> pq = nachladen::LibpqLaden();
  if (!pq) return out;
  OptionenPtr d((*pq)->PQconndefaults());
  if (!d) return out;
  for (const PQconninfoOption* o = d.get(); o->keyword != nullptr; ++o) {
    out.emplace_back(o->keyword, o->dispchar != nullptr && o->dispchar[0] == '*');
  }
  return out;
}

}  // namespace marlox::pg
