/*
 * Opens encrypted values with AES-256-GCM, makes random tokens and computes hex digests, calling
 * the crypto functions through the table that LibcryptoLaden yields. entschluesseln passes a value
 * without the marker through unchanged; otherwise it decodes the rest as Base64, hashes the secret
 * into a key and lets gcmOeffnen check and decrypt the data. The two Base64 helpers are not
 * inverses: the decoder takes the standard alphabet with padding, the encoder writes the URL
 * alphabet without it.
 */
#include "geheimnis/geheimnis.h"

#include <array>
#include <climits>
#include <memory>
#include <optional>

#include "geheimnis/intern.h"
#include "nachladen/libcrypto.h"

namespace marlox::geheimnis {

using nachladen::Libcrypto;
namespace {

constexpr std::string_view kZufallFehlt = "Der Zufallsgenerator des Systems liefert keine Daten.";
constexpr std::string_view kShaFehlt = "SHA-256 steht nicht zur Verfügung.";

// The position of a character is its 6-bit value. Only 62 and 63 differ from the standard
// alphabet, and stdValue rejects both of these characters.
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// An encrypted value holds nonce, ciphertext and tag in this order, so a text of 3 bytes takes 12
// + 3 + 16 = 31 bytes and an empty one 28.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kGcmTag = 16;

/// The 6-bit value of a standard Base64 character, or -1.
int stdValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // "=" and line breaks land here too; decodeQuantum tells them apart from illegal characters
  // afterwards.
  return -1;
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

Error corrupt(std::size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

/// Decodes one quantum of four characters starting at `si` (line breaks
/// skipped), appending its bytes to `out`; returns the index after it. The
/// positions in the errors are those of the input as given.
[[nodiscard]] Expected<std::size_t> decodeQuantum(std::string_view src, std::size_t si,
                                                  std::string& out) {
  std::array<unsigned, 4> buf{};
  std::size_t len = 4;
  for (std::size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      // The input may end only between quanta. This is also the way out when nothing but line
      // breaks follow the last quantum: len is still 4, but control returns before any byte is
      // appended.
      if (j == 0) return si;
      // A quantum cut short is reported at its start when no line break lies inside it: "YWJ" ends
      // with si = 3 and j = 3, giving byte 0.
      return Fail(corrupt(si - j));
    }
    const char in = src[si++];
    if (const int v = stdValue(static_cast<unsigned char>(in)); v >= 0) {
      buf[j] = static_cast<unsigned>(v);
      continue;
    }
    if (isLineBreak(in)) {
      // Undoes the loop's ++j so that a line break takes no place in the quantum. At j = 0 the
      // unsigned value wraps around and the increment brings it back to 0.
      --j;
      continue;
    }
    // Padding can stand only in the third or fourth place, since a single character carries 6
    // bits, too few for a byte.
    if (in != '=' || j < 2) return Fail(corrupt(si - 1));
    if (j == 2) {
      // "==" is due; the first "=" is consumed.
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si == src.size()) return Fail(corrupt(src.size()));
      if (src[si] != '=') return Fail(corrupt(si - 1));
      ++si;
    }
    while (si < src.size() && isLineBreak(src[si])) ++si;
    // Padding ends the data: after it only line breaks may follow, so "YQ==YQ==" fails at byte 4.
    if (si < src.size()) return Fail(corrupt(si));
    len = j;
    break;
  }
  // Places not filled because of padding are still 0 from the initialisation. "YWJj" has the
  // values 24, 22, 9 and 35, which join to 0x616263, the bytes of "abc".
  const unsigned v = buf[0] << 18 | buf[1] << 12 | buf[2] << 6 | buf[3];
  const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  // len characters carry len - 1 whole bytes: 3 for a full quantum, 2 with one "=", 1 with two.
  out.append(bytes, len - 1);
  return si;
}

// The free function comes from the loaded table, so the deleter has to carry a pointer to it; the
// table must outlive the context.
struct CipherFree {
  const Libcrypto* crypto;
  void operator()(EVP_CIPHER_CTX* c) const { crypto->EVP_CIPHER_CTX_free(c); }
};

/// The text of OpenSSL's latest error, for the rare failures of setting up a cipher.
Error opensslFehler(const Libcrypto& crypto, std::string_view was) {
  const unsigned long code = crypto.ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) crypto.ERR_error_string_n(code, buf, sizeof buf);
  // Empties the rest of the thread's error queue, so that leftovers are not reported with a later
  // failure.
  crypto.ERR_clear_error();
  return Error(std::string(was) + ": " + buf);
}

/// Keeps the derived key out of freed memory.
struct Schluessel {
  explicit Schluessel(const Libcrypto& c) : crypto(c) {}
  // Not copyable, so that no second copy of the key arises that way; the destructor wipes the one
  // array.
  Schluessel(const Schluessel&) = delete;
  Schluessel& operator=(const Schluessel&) = delete;
  ~Schluessel() { crypto.OPENSSL_cleanse(bytes.data(), bytes.size()); }
  const Libcrypto& crypto;
  std::array<unsigned char, 32> bytes{};
};

/// AES-256-GCM decryption of `sealed` (ciphertext || tag) without additional
/// data. nullopt: the data did not authenticate (wrong key, altered data, or
/// shorter than a tag); an error: the cipher could not be set up.
[[nodiscard]] Expected<std::optional<std::string>> gcmOeffnen(const Schluessel& key,
                                                              const unsigned char* nonce,
                                                              std::string_view sealed) {
  const Libcrypto& crypto = key.crypto;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(crypto.EVP_CIPHER_CTX_new(), CipherFree{&crypto});
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce given, because the nonce is read with the length in force.
  if (!ctx ||
      crypto.EVP_DecryptInit_ex(ctx.get(), crypto.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) !=
          1 ||
      crypto.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      crypto.EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1) {
    return Fail(opensslFehler(crypto, "cipher"));
  }
  // Sizes are tested before the subtraction can wrap below zero, and the upper bound keeps the
  // cast to int for EVP_DecryptUpdate exact.
  if (sealed.size() < kGcmTag || sealed.size() - kGcmTag > INT_MAX) return std::nullopt;
  const std::string_view body = sealed.substr(0, sealed.size() - kGcmTag);
  std::string tag(sealed.substr(body.size()));
  std::string plain(body.size(), '\0');
  int n = 0;
  int fin = 0;
  // The tag has to be set before EVP_DecryptFinal_ex, which compares it. With an empty body the
  // update is skipped and n stays 0, but the tag is still checked.
  const bool ok =
      (body.empty() ||
       crypto.EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                                reinterpret_cast<const unsigned char*>(body.data()),
                                static_cast<int>(body.size())) == 1) &&
      crypto.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTag, tag.data()) == 1 &&
      crypto.EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n,
                                 &fin) == 1;
  if (!ok) {
    // Unverified plain text must not leave this function.
    crypto.OPENSSL_cleanse(plain.data(), plain.size());
    // A failed check is an expected outcome here, so its entries must not stay queued for the next
    // opensslFehler.
    crypto.ERR_clear_error();
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(n + fin));
  return plain;
}

}  // namespace

namespace detail {

[[nodiscard]] Expected<std::string> base64Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 4 * 3);
  std::size_t si = 0;
  while (si < s.size()) {
    auto next = decodeQuantum(s, si, out);
    if (!next) return Fail(next.error());
    si = *next;
  }
  return out;
}

std::string base64UrlRaw(std::string_view bytes) {
  std::string out;
  // Rounds up to the exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kUrlAlphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes left over are filled with zero bits on the right and written without "=".
    // The single byte 0x61 yields the values 24 and 16, "YQ".
    const unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0u);
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kUrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace detail

// `n` counts random bytes, not characters: 32 bytes give a token of 43 characters.
Expected<std::string> randomToken(std::size_t n) {
  Expected<const Libcrypto*> crypto = nachladen::LibcryptoLaden();
  if (!crypto) return Fail(crypto.error());
  std::string bytes(n, '\0');
  if (n > INT_MAX || (*crypto)->RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                                           static_cast<int>(n)) != 1) {
    return Fail(Error::Fatal(std::string(kZufallFehlt)));
  }
  // The raw bytes are wiped once encoded, which leaves the returned token as the only copy made
  // here.
  std::string token = detail::base64UrlRaw(bytes);
  (*crypto)->OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

Expected<std::string> sha256Hex(std::string_view s) {
  Expected<const Libcrypto*> crypto = nachladen::LibcryptoLaden();
  if (!crypto) return Fail(crypto.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if ((*crypto)->EVP_Digest(s.data(), s.size(), md, &len, (*crypto)->EVP_sha256(), nullptr) != 1) {
    // SHA-256 is built into every OpenSSL 3; losing it is a broken installation.
    return Fail(Error::Fatal(std::string(kShaFehlt)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so each byte gives exactly two digits: 0x0a becomes "0a".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

Expected<std::string> entschluesseln(std::string_view wert, std::string_view secret,
                                     std::string_view env_datei) {
  // Values without the marker count as plain text and come back as they are, even when no secret
  // is set and without loading the library.
  if (!wert.starts_with(kVerschluesseltMarker)) return std::string(wert);
  if (secret.empty()) {
    return Fail(
        "der Wert ist verschlüsselt, aber MARLOX_SECRET_KEY fehlt (gesucht in der Umgebung und "
        "in " +
        std::string(env_datei) + ")");
  }
  auto data = detail::base64Decode(wert.substr(kVerschluesseltMarker.size()));
  if (!data)
    return Fail(Error::Wrap("der verschlüsselte Wert ist kein gültiges Base64: ", data.error()));
  Expected<const Libcrypto*> crypto = nachladen::LibcryptoLaden();
  if (!crypto) return Fail(crypto.error());
  Schluessel key(**crypto);
  unsigned int len = 0;
  // SHA-256 turns a secret of any length into exactly the 32 bytes that AES-256 needs and that
  // key.bytes holds.
  if ((*crypto)->EVP_Digest(secret.data(), secret.size(), key.bytes.data(), &len,
                            (*crypto)->EVP_sha256(), nullptr) != 1) {
    return Fail(opensslFehler(**crypto, "sha256"));
  }
  // Guards the substr below, which throws when the start lies past the end. Data of 12 to 27 bytes
  // passes here and is turned down in gcmOeffnen as not authenticated.
  if (data->size() < kNonce) return Fail("der verschlüsselte Wert ist zu kurz");
  auto plain = gcmOeffnen(key, reinterpret_cast<const unsigned char*>(data->data()),
                          std::string_view(*data).substr(kNonce));
  if (!plain) return Fail(plain.error());
  // Two levels of failure: the outer one means the cipher could not be set up, the empty optional
  // that the data does not fit the key.
  if (!*plain) {
    return Fail(Error::Wrap(
        "der Wert ließ sich nicht entschlüsseln. Ist MARLOX_SECRET_KEY seit dem Speichern "
        "geändert worden? (",
        Error("cipher: message authentication failed"), ")"));
  }
  return std::move(**plain);
}

}  // namespace marlox::geheimnis
