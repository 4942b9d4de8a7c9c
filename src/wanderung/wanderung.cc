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
  return {it->second.Zweck, it->second.Umkehrbar, true, it->second.Aendert};
}

namespace {

Error unbekannt(const Register& reg, std::string_view id) {
  return Error("die Wanderung " + text::Quote(id) +
               " kennt diese Fassung des Agents nicht (bekannt: " + text::Join(alle(reg), ", ") +
               ")");
}

}  // namespace

Report ausfuehren(const Register& reg, std::string_view kennung, const Lauf& lauf) {
  const std::string_view id = text::TrimSpace(kennung);
  const auto it = reg.find(id);
  if (it == reg.end()) return {"", unbekannt(reg, id)};
  // The run carries out the very plan the preview shows.
  if (it->second.Planen) return plan::Ausfuehren(it->second.Planen(lauf), lauf);
  if (!it->second.Tun) {
    return {"", Error("die Wanderung " + text::Quote(id) + " hat keinen Ablauf")};
  }
  Report r = it->second.Tun(lauf);
  // A step that changes nothing has no undo: the signal only ends its run.
  if (lauf.Abgebrochen()) r.abgebrochen = true;
  return r;
}

Expected<std::optional<plan::Plan>> planen(const Register& reg, std::string_view kennung,
                                           const Lauf& lauf) {
  const std::string_view id = text::TrimSpace(kennung);
  const auto it = reg.find(id);
  if (it == reg.end()) return Fail(unbekannt(reg, id));
  if (!it->second.Planen) return std::optional<plan::Plan>();
  return std::optional<plan::Plan>(it->second.Planen(lauf));
}

}  // namespace detail

Report Ausfuehren(std::string_view kennung, const Lauf& lauf) {
  return detail::ausfuehren(detail::registry(), kennung, lauf);
}

Expected<std::optional<plan::Plan>> Planen(std::string_view kennung, const Lauf& lauf) {
  return detail::planen(detail::registry(), kennung, lauf);
}

Steckbrief Beschreibung(std::string_view kennung) {
  return detail::beschreibung(detail::registry(), kennung);
}

std::vector<std::string> Alle() { return detail::alle(detail::registry()); }

}  // namespace marlox::wanderung
