#include "wanderung/wanderung.h"

#include "base/output.h"
#include "base/text.h"
#include "wanderung/intern.h"

namespace marlox::wanderung {
namespace detail {

void anmelden(Register& reg, Schritt s) {
  const std::string kennung = s.Kennung;
  if (!reg.emplace(kennung, std::move(s)).second) {
    out::PrintErr("Wanderung " + kennung + " ist doppelt angemeldet\n");
    out::Exit(2);
  }
}

std::vector<std::string> alle(const Register& reg) {
  std::vector<std::string> ids;
  ids.reserve(reg.size());
  for (const auto& entry : reg) ids.push_back(entry.first);  // std::map keeps byte order
  return ids;
}

Steckbrief beschreibung(const Register& reg, std::string_view kennung) {
  const auto it = reg.find(text::TrimSpace(kennung));
  if (it == reg.end()) return {};
  return {it->second.Zweck, it->second.Umkehrbar, true};
}

Report ausfuehren(const Register& reg, std::string_view kennung, const shell::Lauf& lauf) {
  const std::string_view id = text::TrimSpace(kennung);
  const auto it = reg.find(id);
  if (it == reg.end()) {
    return {"", Error("die Wanderung " + text::Quote(id) +
                      " kennt diese Fassung des Agents nicht (bekannt: " +
                      text::Join(alle(reg), ", ") + ")")};
  }
  if (!it->second.Tun) {
    return {"", Error("die Wanderung " + text::Quote(id) + " hat keinen Ablauf")};
  }
  return it->second.Tun(lauf);
}

}  // namespace detail

Report Ausfuehren(std::string_view kennung, const shell::Lauf& lauf) {
  return detail::ausfuehren(detail::registry(), kennung, lauf);
}

Steckbrief Beschreibung(std::string_view kennung) {
  return detail::beschreibung(detail::registry(), kennung);
}

std::vector<std::string> Alle() { return detail::alle(detail::registry()); }

}  // namespace marlox::wanderung
