// The functions of the cryptographic library that tokens, digests and the
// stored secrets need, loaded from "libcrypto.so.3" on first use (see
// nachladen.h).
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/error.h"

namespace marlox::nachladen {

// One entry per line, in the order of the table.
// clang-format off
#define MARLOX_LIBCRYPTO_FUNKTIONEN(X)  \
  X(ERR_clear_error)                    \
  X(ERR_error_string_n)                 \
  X(ERR_get_error)                      \
  X(EVP_CIPHER_CTX_ctrl)                \
  X(EVP_CIPHER_CTX_free)                \
  X(EVP_CIPHER_CTX_new)                 \
  X(EVP_DecryptInit_ex)                 \
  X(EVP_DecryptUpdate)                  \
  X(EVP_DecryptFinal_ex)                \
  X(EVP_Digest)                         \
  X(EVP_aes_256_gcm)                    \
  X(EVP_sha256)                         \
  X(OPENSSL_cleanse)                    \
  X(RAND_bytes)
// clang-format on

/// One member per function, typed from the library's own declaration.
struct Libcrypto {
#define MARLOX_GLIED(name) decltype(&::name) name;
  MARLOX_LIBCRYPTO_FUNKTIONEN(MARLOX_GLIED)
#undef MARLOX_GLIED
};

/// The library, loaded on the first call; the error says why it cannot be
/// used ("libcrypto.so.3 ließ sich nicht laden: ..."). Tokens and digests
/// cannot be made without it.
[[nodiscard]] Expected<const Libcrypto*> LibcryptoLaden();

}  // namespace marlox::nachladen
