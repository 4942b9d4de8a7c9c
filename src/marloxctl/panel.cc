// `panel cert`: the panel's TLS material from the Control Plane's internal
// CA, written to files for nginx (and the CA for browsers).
#include "zentrale/panel.h"

#include <string>

#include "base/files.h"
#include "base/output.h"
#include "base/paths.h"
#include "marloxctl/befehl.h"
#include "marloxctl/handlers.h"
#include "marloxctl/optionen.h"
#include "marloxctl/usage.h"

namespace marlox::cli {
namespace {

/// Writes one file and reports it; an existing file keeps its mode.
Status schreiben(const std::string& dir, std::string_view name, std::string_view inhalt,
                 mode_t mode) {
  const std::string pfad = paths::Join({dir, name});
  if (Status e = files::WriteFile(pfad, inhalt, mode); !e.ok()) return e;
  out::Print("geschrieben: " + pfad + "\n");
  return Status::Ok();
}

/// The output directory with its parents (0750), then the CA, the chain as
/// nginx expects it (server certificate first), and the key. The key file is
/// created with 0600 by open(2) itself, so it is never readable by others,
/// not even for a moment.
Status dateienSchreiben(const std::string& dir, const zentrale::PanelPki& pki) {
  // The directory made is the one the files go to: their paths are cleaned,
  // so "x/../y" makes y alone, not a stray x (nor fails on a missing x). An
  // empty --out stays an error rather than meaning the current directory.
  if (Status e = files::MkdirAll(dir.empty() ? dir : paths::Clean(dir), 0750); !e.ok()) return e;
  if (Status e = schreiben(dir, "ca.crt", pki.ca_cert, 0644); !e.ok()) return e;
  if (Status e = schreiben(dir, "panel.crt", pki.server_cert + "\n" + pki.ca_cert, 0644); !e.ok())
    return e;
  return schreiben(dir, "panel.key", pki.server_key, 0600);
}

int panelCert(const CertOptionen& o) {
  const zentrale::Einstellungen einstellungen = HostEinstellungen();
  auto conn = Verbindung(einstellungen);
  if (!conn) return conn.error();
  auto pki = zentrale::PanelPkiLesen(*conn, einstellungen);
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
