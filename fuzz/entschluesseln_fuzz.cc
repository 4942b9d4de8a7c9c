// Stored values of any shape decrypt or fail with a message; a value that
// was encrypted with the secret reads back to its plain text.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "geheimnis/geheimnis.h"

namespace {

// Builds a stored value the way entschluesseln has to read it: the marker, then Base64 over nonce,
// ciphertext and tag. The AES-256 key is the SHA-256 digest of the secret, so a secret of any
// length gives 32 bytes.
std::string encrypt(std::string_view secret, std::string_view plain,
                    const unsigned char nonce[12]) {
  unsigned char key[32];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(reinterpret_cast<const char*>(nonce), 12);
  // GCM ciphertext is as long as the plain text, so 5 bytes of plain text make 33: nonce at 0 to
  // 11, ciphertext at 12 to 16, tag at 17 to 32.
  out.resize(12 + plain.size() + 16);
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data()) + 12;
  // The order matters: the tag exists only after the final step, and it is written right behind
  // the ciphertext.
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + len + fin) != 1) {
    abort();
  }
  EVP_CIPHER_CTX_free(ctx);
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 33 bytes need 44
  // characters plus one. Its return value leaves the NUL out, so the resize below drops it.
  std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(out.data()),
                                static_cast<int>(out.size()));
  b64.resize(static_cast<std::size_t>(n));
  return std::string(marlox::geheimnis::kVerschluesseltMarker) + b64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first NUL ends the secret; later ones stay in the rest. Without a NUL the whole input is
  // the secret and the rest is empty.
  const std::size_t cut = in.find('\0');
  const std::string_view secret = cut == std::string_view::npos ? in : in.substr(0, cut);
  const std::string_view rest = cut == std::string_view::npos ? "" : in.substr(cut + 1);

  // Arbitrary stored values, as such and behind the marker.
  for (const std::string& v :
       {std::string(rest),
        std::string(marlox::geheimnis::kVerschluesseltMarker) + std::string(rest)}) {
    const auto r = marlox::geheimnis::entschluesseln(v, secret, "");
    if (!r && r.error().message().empty()) abort();
  }
  // Round trip.
  const unsigned char nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  if (!secret.empty()) {
    const auto r = marlox::geheimnis::entschluesseln(encrypt(secret, rest, nonce), secret, "");
    if (!r || *r != rest) abort();
  }
  return 0;
}
