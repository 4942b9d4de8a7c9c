// `status`: the report of nodes, subscriptions and domains, written as its
// rows arrive: the table, or with `--json` one JSON document.
#include "zentrale/status.h"

#include "marloxctl/abbruch.h"
#include "marloxctl/befehl.h"
#include "marloxctl/handlers.h"
#include "marloxctl/optionen.h"
#include "marloxctl/spool.h"

namespace marlox::cli {
namespace {

/// The report on standard output, a broken-off section's error on standard
/// error, both through the spool while the connection is open. The first
/// failed write, or a signal that broke a section off, is kept; the report
/// then writes nothing more and the command ends with it.
class Ausgabe : public zentrale::Statusausgabe {
 public:
  explicit Ausgabe(Spool& spool) : spool_(spool) {}
  void Zeile(std::string_view zeile) override {
    if (fehler_.ok()) fehler_ = spool_.Write(zeile);
  }
  void Abgebrochen(const Error& fehler) override {
    if (!fehler_.ok()) return;
    if (Abbruchflag()->load()) {
      fehler_ = fehler;
      return;
    }
    fehler_ = spool_.Message(fehler.message() + "\n");
  }
  const Status& Fehler() const { return fehler_; }

 private:
  Spool& spool_;
  Status fehler_;
};

}  // namespace

int statusCmd(const Args& args) {
  const StatusOptionen optionen = StatusOptionenLesen(args);
  auto conn = Verbindung(HostEinstellungen());
  if (!conn) return conn.error();
  Spool spool;
  Ausgabe ausgabe(spool);
  auto bericht = optionen.json ? zentrale::StatusJsonLesen(*conn, ausgabe)
                               : zentrale::StatusLesen(*conn, ausgabe);
  // The session ends before the report waits for its reader.
  conn->Close();
  if (!ausgabe.Fehler().ok()) return Fehlgeschlagen(ausgabe.Fehler().error());
  if (!bericht) {
    if (auto abbruch = AbbruchMelden()) return *abbruch;
  }
  if (Status s = spool.Flush(); !s.ok()) return Fehlgeschlagen(s.error());
  if (!bericht) return Fehlgeschlagen(bericht.error());
  return *bericht == zentrale::Bericht::kVollstaendig ? 0 : 1;
}

}  // namespace marlox::cli
