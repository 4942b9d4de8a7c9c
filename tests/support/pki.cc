/*
 * Makes test certificates with the openssl program and encrypted values with libcrypto. Both
 * certificate functions start openssl through RunProcess, exchange data with it through files in
 * the caller's directory, and turn a non-zero exit into an exception. Verschluesseln hashes the
 * secret into a key, encrypts, and hands nonce, ciphertext and tag as one string to Base64.
 */
#include "support/pki.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "support/prozess.h"

namespace marlox::testing {
namespace {

void openssl(const std::vector<std::string>& args) {
  RunSpec aufruf;
  aufruf.argv = {"openssl"};
  aufruf.argv.insert(aufruf.argv.end(), args.begin(), args.end());
  const RunOutcome o = RunProcess(aufruf);
  if (o.status != 0) throw std::runtime_error("openssl failed: " + o.err);
}

}  // namespace

Pki PkiMachen(const std::string& dir) {
  const std::string d = dir + "/";
  // The three calls depend on their order: the last one signs the request from the second with the
  // CA key and certificate from the first. -nodes leaves the keys without a passphrase, so openssl
  // does not stop to ask for one.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", d + "ca.key", "-out", d + "ca.pem", "-subj", "/CN=Test-CA", "-days", "2"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           d + "server.key", "-out", d + "server.csr", "-subj", "/CN=panel.test"});
  openssl({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
           "-CAcreateserial", "-out", d + "server.pem", "-days", "2"});
  return Pki{ReadFile(d + "ca.pem"), ReadFile(d + "server.pem"), ReadFile(d + "server.key")};
}

std::string OpensslFingerabdruck(const std::string& dir, const std::string& cert_pem) {
  const std::string path = dir + "/fingerabdruck.pem";
  WriteFile(path, cert_pem);
  RunSpec aufruf;
  aufruf.argv = {"openssl", "x509", "-in", path, "-noout", "-fingerprint", "-sha256"};
  const RunOutcome o = RunProcess(aufruf);
  if (o.status != 0) throw std::runtime_error("openssl x509 failed: " + o.err);
  // "sha256 Fingerprint=AB:CD:..."
  std::string hex;
  // Starting after '=' matters because the label "sha256 Fingerprint" itself contains hex digits.
  // Colons and the line feed are dropped, so "AB:CD" becomes "abcd".
  for (char c : o.out.substr(o.out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return hex;
}

std::string Base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes reserve 4 * 2 + 1 = 9; the call returns 8, and the resize
  // cuts off the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Verschluesseln(const std::string& plain, const std::string& secret,
                           const std::string& nonce_in) {
  unsigned char key[32];
  unsigned int key_len = 0;
  // SHA-256 yields exactly the 32 bytes that AES-256 takes as a key, whatever the length of the
  // secret.
  EVP_Digest(secret.data(), secret.size(), key, &key_len, EVP_sha256(), nullptr);
  std::string nonce = nonce_in;
  if (nonce.empty()) {
    nonce.resize(12);
    RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string ct(plain.size() + 16, '\0');
  int n = 0, fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(ct.data());
  // The order is fixed: choose the cipher, set the nonce length, then supply key and nonce. The
  // tag exists only after EVP_EncryptFinal_ex and is written directly behind the ciphertext.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key,
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + n + fin) != 1) {
    throw std::runtime_error("encryption failed");
  }
  // GCM does not pad, so five bytes of plain text give 5 + 16 = 21 bytes here, and 33 with the
  // nonce, which Base64 turns into 44 characters.
  ct.resize(static_cast<std::size_t>(n + fin) + 16);
  return "enc:v1:" + Base64(nonce + ct);
}

}  // namespace marlox::testing
