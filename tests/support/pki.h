// Test support: certificate material made fresh by each test run (the
// openssl command line), and values encrypted the way the Control Plane
// stores them.
#pragma once

#include <string>

namespace marlox::testing {

/// A CA, a server certificate signed by it, and the server's private key, PEM.
struct Pki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};

/// Makes new material in `dir` (scratch files stay there).
Pki PkiMachen(const std::string& dir);

/// SHA-256 fingerprint of a PEM certificate as openssl itself computes it,
/// in lower-case hex without separators.
std::string OpensslFingerabdruck(const std::string& dir, const std::string& cert_pem);

/// "enc:v1:" + Base64(nonce || AES-256-GCM(plain) || tag), keyed with
/// SHA-256(secret); a random nonce unless one (12 bytes) is given.
std::string Verschluesseln(const std::string& plain, const std::string& secret,
                           const std::string& nonce = "");

/// Standard Base64 with padding.
std::string Base64(const std::string& bytes);

}  // namespace marlox::testing
