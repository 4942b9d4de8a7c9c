// `status`: the report of nodes, subscriptions and domains, written as its
// rows arrive.
#include "zentrale/status.h"

#include "base/output.h"
#include "marloxctl/befehl.h"
#include "marloxctl/handlers.h"

namespace marlox::cli {
namespace {

/// The report on standard output, a broken-off section's error on standard error.
class Ausgabe : public zentrale::Statusausgabe {
 public:
  void Zeile(std::string_view zeile) override { out::Print(zeile); }
  void Abgebrochen(const Error& fehler) override { out::PrintErr(fehler.message() + "\n"); }
};

}  // namespace

int statusCmd() {
  auto conn = Verbindung();
  if (!conn) return 1;
  Ausgabe ausgabe;
  auto vollstaendig = zentrale::StatusLesen(*conn, ausgabe);
  if (!vollstaendig) return Fehlgeschlagen(vollstaendig.error());
  conn->Close();
  return *vollstaendig ? 0 : 1;
}

}  // namespace marlox::cli
