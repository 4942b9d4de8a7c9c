// `panel cert`: the panel's TLS material from the Control Plane's internal
// CA, written to files for nginx (and the CA for browsers).
#include "zentrale/panel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/files.h"
#include "base/output.h"
#include "base/paths.h"
#include "marloxctl/befehl.h"
#include "marloxctl/handlers.h"
#include "marloxctl/optionen.h"
#include "marloxctl/usage.h"
#include "zentrale/zielordner.h"

namespace marlox::cli {
namespace {

constexpr std::string_view kDateien[] = {"ca.crt", "panel.crt", "panel.key"};

/// Refuses a directory (or a link's target) that another user can change,
/// before anything is written into it; the topmost directory still to be
/// made, or "".
Expected<std::string> zielPruefen(const std::string& dir) {
  return zentrale::ZielordnerPruefen(dir, kDateien, ::geteuid());
}

/// The directories of `dir` made (0750), and judged before anything is
/// written into them. The topmost is made alone first: where another user
/// may add names beside it (below /tmp), one of theirs that took its place
/// since the check is refused before anything is made inside it.
Status verzeichnisseAnlegen(const std::string& dir) {
  auto fehlt = zielPruefen(dir);
  if (!fehlt) return fehlt.error();
  if (!fehlt->empty()) {
    // Whatever stops it, the making of all of them below says so in its words.
    (void)::mkdir(fehlt->c_str(), 0750);
    if (auto e = zielPruefen(dir); !e) return e.error();
  }
  // The directory made is the one the files go to: their paths are cleaned,
  // so "x/../y" makes y alone, not a stray x (nor fails on a missing x). An
  // empty --out stays an error rather than meaning the current directory.
  if (Status e = files::MkdirAll(dir.empty() ? dir : paths::Clean(dir), 0750); !e.ok()) return e;
  // Once more with every directory there.
  if (auto e = zielPruefen(dir); !e) return e.error();
  return Status::Ok();
}

/// The output directory with its parents (0750), then the CA, the chain as
/// nginx expects it (server certificate first), and the key, replaced as a
/// set: nginx reloading meanwhile, a kill or a full disk never finds a file
/// empty or cut short, nor a key that is not whole. "geschrieben:" names each
/// file once it is in place.
Status dateienSchreiben(const std::string& dir, const zentrale::PanelPki& pki) {
  if (Status e = verzeichnisseAnlegen(dir); !e.ok()) return e;
  const std::string kette = pki.server_cert + "\n" + pki.ca_cert;
  const files::Replacement neu[] = {
      {paths::Join({dir, kDateien[0]}), pki.ca_cert, 0644},
      {paths::Join({dir, kDateien[1]}), kette, 0644},
      {paths::Join({dir, kDateien[2]}), pki.server_key, 0600},
  };
  std::size_t da = 0;
  const Status e = files::ReplaceWhole(neu, &da);
  for (std::size_t i = 0; i < da; ++i) out::Print("geschrieben: " + neu[i].path + "\n");
  return e;
}

int panelCert(const CertOptionen& o) {
  if (auto e = zielPruefen(o.out); !e) return Fehlgeschlagen(e.error());
  const zentrale::Einstellungen einstellungen = HostEinstellungen();
  auto conn = Verbindung(einstellungen);
  if (!conn) return conn.error();
  auto pki = zentrale::PanelPkiLesen(*conn, einstellungen);
  // The values are in memory now: the session ends before any file is
  // touched, so nothing on disk can hold it open.
  conn->Close();
  if (!pki) return Fehlgeschlagen(pki.error());
  if (Status e = dateienSchreiben(o.out, *pki); !e.ok()) return Fehlgeschlagen(e.error());
  out::Print("\nDie Datei ca.crt kann als vertrauenswürdige CA im Browser hinterlegt werden.\n");
  return 0;
}

}  // namespace

int panelCmd(const Args& args) {
  if (args.empty()) return UsageFehler();
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "cert") return panelCert(CertLesen(rest));
  return UsageFehler();
}

}  // namespace marlox::cli
