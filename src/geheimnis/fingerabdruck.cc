#include "geheimnis/fingerabdruck.h"

#include "geheimnis/geheimnis.h"
#include "geheimnis/intern.h"

namespace marlox::geheimnis {
namespace {

constexpr std::string_view kStart = "\n-----BEGIN ";
constexpr std::string_view kEnde = "\n-----END ";
constexpr std::string_view kZeilenende = "-----";

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// The first line of `data` without its "\n" (and a "\r" before it) and
/// trailing blanks; `rest` becomes what follows the line.
std::string_view zeile(std::string_view data, std::string_view& rest) {
  const auto nl = data.find('\n');
  if (nl == std::string_view::npos) {
    rest = data.substr(data.size());
    return trimRightBlanks(data);
  }
  rest = data.substr(nl + 1);
  std::size_t end = nl;
  if (end > 0 && data[end - 1] == '\r') --end;
  return trimRightBlanks(data.substr(0, end));
}

std::string ohneBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t') out += c;
  }
  return out;
}

/// Tries the block whose "BEGIN " line starts `rest`; nullopt when it is
/// malformed. `rest` moves past the BEGIN line and any header lines, and the
/// search for the next block goes on from there.
std::optional<PemBlock> blockLesen(std::string_view& rest) {
  const std::string_view typ_zeile = zeile(rest, rest);
  if (!typ_zeile.ends_with(kZeilenende)) return std::nullopt;
  PemBlock block;
  const std::string_view typ = typ_zeile.substr(0, typ_zeile.size() - kZeilenende.size());
  block.type = std::string(typ);

  std::string_view& body = rest;
  bool headers = false;
  for (;;) {
    if (body.empty()) return std::nullopt;
    std::string_view next;
    const std::string_view line = zeile(body, next);
    if (line.find(':') == std::string_view::npos) break;
    headers = true;  // header lines are allowed and skipped
    body = next;
  }

  std::size_t end_index;
  std::size_t trailer_index;
  if (!headers && body.starts_with(kEnde.substr(1))) {
    // No headers and an empty body: the END line may follow at once.
    end_index = 0;
    trailer_index = kEnde.size() - 1;
  } else {
    end_index = body.find(kEnde);
    if (end_index == std::string_view::npos) return std::nullopt;
    trailer_index = end_index + kEnde.size();
  }
  std::string_view trailer = body.substr(trailer_index);
  const std::size_t trailer_len = typ.size() + kZeilenende.size();
  if (trailer.size() < trailer_len) return std::nullopt;
  const std::string_view rest_of_end = trailer.substr(trailer_len);
  trailer = trailer.substr(0, trailer_len);
  if (!trailer.starts_with(typ) || !trailer.ends_with(kZeilenende)) return std::nullopt;
  std::string_view ignored;
  if (!zeile(rest_of_end, ignored).empty()) return std::nullopt;

  auto bytes = detail::base64Decode(ohneBlanks(body.substr(0, end_index)));
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  return block;
}

}  // namespace

std::optional<PemBlock> ersterPemBlock(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    // A BEGIN line counts at the very start or right after a line feed.
    if (rest.starts_with(kStart.substr(1))) {
      rest.remove_prefix(kStart.size() - 1);
    } else if (const auto at = rest.find(kStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kStart.size());
    } else {
      return std::nullopt;
    }
    if (auto block = blockLesen(rest)) return block;
  }
}

[[nodiscard]] Expected<std::string> caFingerabdruck(std::string_view pem) {
  const auto block = ersterPemBlock(pem);
  if (!block || block->type != "CERTIFICATE") {
    return Fail("die CA der Control Plane liegt nicht als PEM-Zertifikat vor");
  }
  return sha256Hex(block->bytes);
}

}  // namespace marlox::geheimnis
