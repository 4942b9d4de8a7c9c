// Reading connection strings with libpq's own parser, so that what is
// checked is exactly what libpq will connect with.
#include <algorithm>
#include <memory>

#include "nachladen/libpq.h"
#include "pg/intern.h"
#include "pg/pg.h"

namespace marlox::pg {

namespace {

/// Owns a message libpq allocated.
struct MessageFree {
  void operator()(char* p) const { nachladen::Pq().PQfreemem(p); }
};
using MessagePtr = std::unique_ptr<char, MessageFree>;

}  // namespace

Expected<ConnOptions> ParseConninfo(std::string_view conninfo) {
  Expected<const nachladen::Libpq*> pq = nachladen::LibpqLaden();
  if (!pq) return Fail(pq.error());
  char* raw = nullptr;
  // The view need not end in a NUL, so it is copied into a string that lives until the call
  // returns.
  OptionsPtr opts((*pq)->PQconninfoParse(std::string(conninfo).c_str(), &raw));
  // Owned before the check below, so either return frees it; libpq leaves it null when it ran out
  // of memory.
  MessagePtr message(raw);
  if (!opts) {
    std::string m = message ? message.get() : "out of memory";
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return Fail(m);
  }
  ConnOptions options;
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    // An empty value counts as not given: "host='' port=5433" yields the port alone.
    if (o->val == nullptr || *o->val == '\0') continue;
    options.emplace_back(o->keyword, o->val);
  }
  return options;
}

std::vector<Keyword> Keywords() {
  std::vector<Keyword> out;
  Expected<const nachladen::Libpq*> pq = nachladen::LibpqLaden();
  // An empty list also stands for a failed load, and IsolateFromEnvironment then adds no defaults.
  if (!pq) return out;
  OptionsPtr d((*pq)->PQconndefaults());
  if (!d) return out;
  for (const PQconninfoOption* o = d.get(); o->keyword != nullptr; ++o) {
    out.push_back({o->keyword, o->dispchar != nullptr && o->dispchar[0] == '*',
                   o->envvar != nullptr ? o->envvar : "",
                   o->compiled != nullptr ? o->compiled : ""});
  }
  return out;
}

Isolated IsolateFromEnvironment(const ConnOptions& options, const std::vector<Keyword>& keywords) {
  Isolated out{options,
               {"PGREQUIRESSL", "PGSERVICEFILE", "PGSYSCONFDIR", "PGDATESTYLE", "PGTZ", "PGGEQO"}};
  for (const Keyword& k : keywords) {
    // For passfile neither happens: no default is added and its variable stays set.
    if (k.envvar.empty() || k.name == "passfile") continue;
    const bool given = std::any_of(options.begin(), options.end(), [&](const auto& kv) {
      return kv.first == k.name && !kv.second.empty();
    });
    if (given) continue;
    // libpq reads a variable only for an option without a value, so with port open and "5432"
    // compiled in, appending port=5432 is enough to overrule PGPORT. Without a built-in default
    // there is nothing to append, and the variable itself has to go.
    if (!k.compiled.empty()) {
      out.options.emplace_back(k.name, k.compiled);
    } else {
      out.unset.push_back(k.envvar);
    }
  }
  return out;
}

}  // namespace marlox::pg
