// The cryptographic library, loaded when a command first needs it: only the
// control-plane commands make tokens, digests or decrypt stored values, and
// the node commands and the version answer start without it. These
// definitions stand in for the library's functions of the same names (see
// libpq.cc); a library that cannot be loaded ends the command with status 1
// and a message.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "nachladen/nachladen.h"

namespace {
constexpr const char* kBibliothek = "libcrypto.so.3";
}  // namespace

#define MARLOX_CRYPTO(name)                                                                 \
  ([] {                                                                                     \
    static const auto f = marlox::nachladen::Funktion(&::name, kBibliothek, #name);         \
    return f;                                                                               \
  }())

extern "C" {

void ERR_clear_error(void) { MARLOX_CRYPTO(ERR_clear_error)(); }
void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
  MARLOX_CRYPTO(ERR_error_string_n)(e, buf, len);
}
unsigned long ERR_get_error(void) { return MARLOX_CRYPTO(ERR_get_error)(); }
int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  return MARLOX_CRYPTO(EVP_CIPHER_CTX_ctrl)(ctx, type, arg, ptr);
}
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) { MARLOX_CRYPTO(EVP_CIPHER_CTX_free)(c); }
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) { return MARLOX_CRYPTO(EVP_CIPHER_CTX_new)(); }
int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                       const unsigned char* key, const unsigned char* iv) {
  return MARLOX_CRYPTO(EVP_DecryptInit_ex)(ctx, cipher, impl, key, iv);
}
int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl) {
  return MARLOX_CRYPTO(EVP_DecryptUpdate)(ctx, out, outl, in, inl);
}
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl) {
  return MARLOX_CRYPTO(EVP_DecryptFinal_ex)(ctx, outm, outl);
}
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  return MARLOX_CRYPTO(EVP_Digest)(data, count, md, size, type, impl);
}
const EVP_CIPHER* EVP_aes_256_gcm(void) { return MARLOX_CRYPTO(EVP_aes_256_gcm)(); }
const EVP_MD* EVP_sha256(void) { return MARLOX_CRYPTO(EVP_sha256)(); }
void OPENSSL_cleanse(void* ptr, size_t len) { MARLOX_CRYPTO(OPENSSL_cleanse)(ptr, len); }
int RAND_bytes(unsigned char* buf, int num) { return MARLOX_CRYPTO(RAND_bytes)(buf, num); }

}  // extern "C"
