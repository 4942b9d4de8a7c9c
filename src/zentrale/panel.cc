#include "zentrale/panel.h"

#include "geheimnis/geheimnis.h"

namespace marlox::zentrale {

Expected<PanelPki> PanelPkiLesen(pg::Conn& conn, const Einstellungen& einstellungen) {
  PanelPki gespeichert;
  if (Status e = conn.QueryRowInto(
          "pki", "SELECT ca_cert_pem, server_cert_pem, server_key_pem FROM pki WHERE id = 1", {},
          gespeichert.ca_cert, gespeichert.server_cert, gespeichert.server_key);
      !e.ok()) {
    return Fail(Error::Wrap("Die interne CA ist noch nicht angelegt: ", e.error()));
  }

  PanelPki klar;
  const struct {
    const char* spalte;
    const std::string& wert;
    std::string& ziel;
  } spalten[] = {{"ca_cert_pem", gespeichert.ca_cert, klar.ca_cert},
                 {"server_cert_pem", gespeichert.server_cert, klar.server_cert},
                 {"server_key_pem", gespeichert.server_key, klar.server_key}};
  for (const auto& s : spalten) {
    auto plain = geheimnis::entschluesseln(s.wert, einstellungen.secret_key, einstellungen.datei);
    if (!plain) return Fail(Error::Wrap(std::string(s.spalte) + ": ", plain.error()));
    s.ziel = std::move(*plain);
  }
  return klar;
}

}  // namespace marlox::zentrale
