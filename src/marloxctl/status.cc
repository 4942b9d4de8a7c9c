// `status`: the report of nodes, subscriptions and domains, written as its
// rows arrive.
#include "zentrale/status.h"

#include "marloxctl/abbruch.h"
#include "marloxctl/befehl.h"
#include "marloxctl/handlers.h"
#include "marloxctl/spool.h"

namespace marlox::cli {
namespace {

/// The report on standard output, a broken-off section's error on standard
/// error, both through the spool while the connection is open.
class Ausgabe : public zentrale::Statusausgabe {
 public:
  explicit Ausgabe(Spool& spool) : spool_(spool) {}
  void Zeile(std::string_view zeile) override { spool_.Text(zeile); }
  void Abgebrochen(const Error& fehler) override {
    BeiAbbruchBeenden();
    spool_.Meldung(fehler.message() + "\n");
  }

 private:
  Spool& spool_;
};

}  // namespace

int statusCmd() {
  auto conn = Verbindung(HostEinstellungen());
  if (!conn) return 1;
  Spool spool;
  Ausgabe ausgabe(spool);
  auto bericht = zentrale::StatusLesen(*conn, ausgabe);
  // The session ends before the report waits for its reader.
  conn->Close();
  if (!bericht) BeiAbbruchBeenden();
  spool.Ausschreiben();
  if (!bericht) return Fehlgeschlagen(bericht.error());
  return *bericht == zentrale::Bericht::kVollstaendig ? 0 : 1;
}

}  // namespace marlox::cli
