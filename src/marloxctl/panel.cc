// `panel cert`: the panel's TLS material from the Control Plane's internal
// CA, written to files for nginx (and the CA for browsers).
#include <chrono>
#include <string>

#include "base/files.h"
#include "base/output.h"
#include "base/paths.h"
#include "marloxctl/db.h"
#include "marloxctl/einstellungen.h"
#include "marloxctl/geheimnis.h"
#include "marloxctl/handlers.h"
#include "marloxctl/optionen.h"
#include "marloxctl/usage.h"

namespace marlox::cli {
namespace {

using namespace std::chrono_literals;

/// The three stored values of the pki row, in plain text.
struct PanelPki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};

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
Status dateienSchreiben(const std::string& dir, const PanelPki& pki) {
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
  auto conn = Befehlsverbindung();
  if (!conn) return 1;
  PanelPki gespeichert;
  {
    const Status e = conn->QueryRowInto(
        "SELECT ca_cert_pem, server_cert_pem, server_key_pem FROM pki WHERE id = 1", {},
        gespeichert.ca_cert, gespeichert.server_cert, gespeichert.server_key);
    if (!e.ok()) {
      out::PrintErr("Die interne CA ist noch nicht angelegt: " + e.message() + "\n");
      return 1;
    }
  }
  const std::string secret = SecretKey(EnvDateiLesen());

  // All three are decrypted before the first file is touched, so a wrong
  // secret leaves the files of an earlier run as they were.
  PanelPki klar;
  const struct {
    const char* spalte;
    const std::string& wert;
    std::string& ziel;
  } spalten[] = {{"ca_cert_pem", gespeichert.ca_cert, klar.ca_cert},
                 {"server_cert_pem", gespeichert.server_cert, klar.server_cert},
                 {"server_key_pem", gespeichert.server_key, klar.server_key}};
  for (const auto& s : spalten) {
    auto plain = entschluesseln(s.wert, secret);
    if (!plain) {
      out::PrintErr(std::string(s.spalte) + ": " + plain.error().message() + "\n");
      return 1;
    }
    s.ziel = std::move(*plain);
  }

  if (Status e = dateienSchreiben(o.out, klar); !e.ok()) {
    out::PrintErr(e.message() + "\n");
    return 1;
  }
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
