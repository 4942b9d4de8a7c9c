// `marloxctl wanderung vorschau [<kennung>]`: what a run of a step would do
// on this node, from the very plan the run carries out, changing nothing.
// Status 0: nothing to do, 3: the run would change something, 1: it would
// fail (or the step is unknown).
#include <optional>

#include "base/output.h"
#include "base/text.h"
#include "marloxctl/flags.h"
#include "marloxctl/handlers.h"
#include "plan/plan.h"
#include "wanderung/wanderung.h"

namespace marlox::cli {
namespace {

constexpr int kAendert = 3;

std::string aenderungen(int n) { return "würde " + std::to_string(n) + " Änderung(en) vornehmen"; }

int einSchritt(const std::string& kennung) {
  const Expected<std::optional<plan::Plan>> plan = wanderung::Planen(kennung);
  if (!plan) {
    out::PrintErr(plan.error().message() + "\n");
    return 1;
  }
  const auto b = wanderung::Beschreibung(kennung);
  std::string aus = std::string(text::TrimSpace(kennung)) + ": " + b.Zweck + "\n";
  if (!b.Umkehrbar) aus += "Achtung: dieser Schritt lässt sich nicht zurücknehmen.\n";
  int status = 0;
  if (!*plan) {
    aus += "Nichts zu tun: der Schritt ändert nichts.\n";
  } else if (const plan::Plan& p = **plan; !p.fehler.ok()) {
    aus += "Der Lauf würde scheitern: " + p.fehler.message() + "\n";
    status = 1;
  } else if (const int n = p.Aenderungen(); n > 0) {
    aus += plan::Vorschau(p) + "Der Lauf " + aenderungen(n) + ".\n";
    status = kAendert;
  } else {
    aus += "Nichts zu tun: " + p.LetzteZeile() + "\n";
  }
  out::Print(aus);
  return status;
}

int alleSchritte() {
  bool scheitert = false;
  bool aendert = false;
  for (const std::string& kennung : wanderung::Alle()) {
    const Expected<std::optional<plan::Plan>> plan = wanderung::Planen(kennung);
    std::string zeile = kennung + ": ";
    if (!plan) {
      zeile += "würde scheitern: " + plan.error().message();
      scheitert = true;
    } else if (!*plan) {
      zeile += "ändert nichts";
    } else if (const plan::Plan& p = **plan; !p.fehler.ok()) {
      zeile += "würde scheitern: " + p.fehler.message();
      scheitert = true;
    } else if (const int n = p.Aenderungen(); n > 0) {
      zeile += aenderungen(n);
      aendert = true;
    } else if (p.nicht_anwendbar) {
      zeile += "nicht anwendbar: " + p.LetzteZeile();
    } else {
      zeile += "erledigt";
    }
    // Each step's line as soon as it is known: a step may ask a slow service.
    out::Print(zeile + "\n");
    out::Flush();
  }
  return scheitert ? 1 : aendert ? kAendert : 0;
}

}  // namespace

int wanderungVorschau(const Args& args) {
  // Words after the identifier are refused as after a step's identifier.
  if (args.size() > 1) return UnverstandenFehler(args[1]);
  return args.empty() ? alleSchritte() : einSchritt(args[0]);
}

}  // namespace marlox::cli
