// `panel cert`: the panel's TLS material from the Control Plane's internal
// CA, written to files for nginx (and the CA for browsers).
#include "zentrale/panel.h"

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
/// before anything is written into it.
Status zielPruefen(const std::string& dir) {
  return zentrale::ZielordnerPruefen(dir, kDateien, ::geteuid());
}

/// The output directory with its parents (0750), then the CA, the chain as
/// nginx expects it (server certificate first), and the key, replaced as a
/// set: nginx reloading meanwhile, a kill or a full disk never finds a file
/// empty or cut short, nor a key that is not whole. "geschrieben:" names each
/// file once it is in place.
Status dateienSchreiben(const std::string& dir, const zentrale::PanelPki& pki) {
  // The directory made is the one the files go to: their paths are cleaned,
  // so "x/../y" makes y alone, not a stray x (nor fails on a missing x). An
  // empty --out stays an error rather than meaning the current directory.
  if (Status e = files::MkdirAll(dir.empty() ? dir : paths::Clean(dir), 0750); !e.ok()) return e;
  // Once more with every directory there: one that another user made in
  // the meantime, where this run would have made it, is theirs.
  if (Status e = zielPruefen(dir); !e.ok()) return e;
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
  if (Status e = zielPruefen(o.out); !e.ok()) return Fehlgeschlagen(e.error());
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
