// The names of the driver's query and what it takes as their values.
#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "base/text.h"
#include "zentrale/intern.h"

namespace marlox::zentrale::detail {
namespace {

struct Name {
  std::string_view name;
  Art art;
};

// Every name the tool reads; any other is refused. The tuning names are the
// driver's, which means nothing for one short session of this tool: caches
// of prepared statements, fetch sizes, logging, batching, transfer formats,
// socket buffers, and the recheck and shuffling of hosts (the tool walks
// the list in its order, and every host of it is one the Control Plane may
// use). A whole number the driver would refuse is refused here too.
constexpr std::array kNamen = {
    Name{"user", Art::kUebersetzt},
    Name{"password", Art::kUebersetzt},
    Name{"ApplicationName", Art::kUebersetzt},
    Name{"currentSchema", Art::kUebersetzt},
    Name{"options", Art::kUebersetzt},
    Name{"connectTimeout", Art::kUebersetzt},
    Name{"loginTimeout", Art::kUebersetzt},
    Name{"targetServerType", Art::kUebersetzt},
    Name{"tcpKeepAlive", Art::kUebersetzt},
    Name{"ssl", Art::kUebersetzt},
    Name{"sslmode", Art::kUebersetzt},
    Name{"sslcert", Art::kUebersetzt},
    Name{"sslkey", Art::kUebersetzt},
    Name{"sslrootcert", Art::kUebersetzt},
    Name{"sslpassword", Art::kUebersetzt},
    Name{"prepareThreshold", Art::kGanzzahl},
    Name{"preparedStatementCacheQueries", Art::kGanzzahl},
    Name{"preparedStatementCacheSizeMiB", Art::kGanzzahl},
    Name{"defaultRowFetchSize", Art::kNichtNegativ},
    Name{"socketTimeout", Art::kGanzzahl},
    Name{"cancelSignalTimeout", Art::kGanzzahl},
    Name{"sslResponseTimeout", Art::kNichtNegativ},
    Name{"adaptiveFetchMaximum", Art::kGanzzahl},
    Name{"adaptiveFetchMinimum", Art::kGanzzahl},
    Name{"databaseMetadataCacheFields", Art::kGanzzahl},
    Name{"databaseMetadataCacheFieldsMiB", Art::kGanzzahl},
    Name{"unknownLength", Art::kGanzzahl},
    Name{"receiveBufferSize", Art::kGanzzahl},
    Name{"sendBufferSize", Art::kGanzzahl},
    Name{"autosave", Art::kAutosave},
    Name{"stringtype", Art::kStringtype},
    Name{"loggerLevel", Art::kEgal},
    Name{"loggerFile", Art::kEgal},
    Name{"reWriteBatchedInserts", Art::kEgal},
    Name{"binaryTransfer", Art::kEgal},
    Name{"cleanupSavepoints", Art::kEgal},
    Name{"assumeMinServerVersion", Art::kEgal},
    Name{"hostRecheckSeconds", Art::kEgal},
    Name{"loadBalanceHosts", Art::kEgal},
    Name{"adaptiveFetch", Art::kEgal},
    Name{"disableColumnSanitiser", Art::kEgal},
    Name{"escapeSyntaxCallMode", Art::kEgal},
    Name{"hideUnprivilegedObjects", Art::kEgal},
    Name{"logServerErrorDetail", Art::kEgal},
    Name{"logUnclosedConnections", Art::kEgal},
    Name{"preferQueryMode", Art::kEgal},
    Name{"quoteReturningIdentifiers", Art::kEgal},
    Name{"tcpNoDelay", Art::kEgal},
    Name{"gssResponseTimeout", Art::kEgal},
    Name{"groupStartupParameters", Art::kEgal},
    Name{"allowEncodingChanges", Art::kEgal},
    Name{"xmlFactoryFactory", Art::kEgal},
};

}  // namespace

bool geheim(std::string_view name) { return name == "password" || name == "sslpassword"; }

Error ungueltig(std::string_view name, std::string_view wert) {
  return Error("der JDBC-Parameter " + text::Quote(name) + " hat den ungültigen Wert " +
               text::Quote(geheim(name) ? "xxxxx" : wert));
}

Error nichtUnterstuetzt(std::string_view name) {
  return Error("der JDBC-Parameter " + text::Quote(name) + " wird hier nicht unterstützt");
}

bool gleichOhneFall(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

/// A whole number as the driver reads one (a sign, decimal digits, 32 bits).
std::optional<std::int64_t> ganzzahl(std::string_view s) {
  const auto n = text::ParseDecimal(s);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
  return n;
}

/// Seconds with a fraction, as "2.5" or "1e1"; none for any other text.
std::optional<double> sekunden(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t ziffern = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  bool vorn = i > ziffern, hinten = false;
  if (i < s.size() && s[i] == '.') {
    const std::size_t nach = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    hinten = i > nach;
  }
  if (!vorn && !hinten) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == exp) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

Status tuningPruefen(Art art, const std::string& name, const std::string& wert) {
  switch (art) {
    case Art::kGanzzahl:
      if (!ganzzahl(wert) || (name == "socketTimeout" && *ganzzahl(wert) > kMaxSekunden)) {
        return ungueltig(name, wert);
      }
      break;
    case Art::kNichtNegativ:
      if (!ganzzahl(wert) || *ganzzahl(wert) < 0) return ungueltig(name, wert);
      break;
    case Art::kAutosave:
      if (!gleichOhneFall(wert, "always") && !gleichOhneFall(wert, "never") &&
          !gleichOhneFall(wert, "conservative")) {
        return ungueltig(name, wert);
      }
      break;
    case Art::kStringtype:
      if (!gleichOhneFall(wert, "varchar") && !gleichOhneFall(wert, "unspecified")) {
        return ungueltig(name, wert);
      }
      break;
    case Art::kEgal:
    case Art::kUebersetzt:
      break;
  }
  return Status::Ok();
}

std::optional<Art> artVon(std::string_view name) {
  const auto it =
      std::find_if(kNamen.begin(), kNamen.end(), [&](const Name& n) { return n.name == name; });
  if (it == kNamen.end()) return std::nullopt;
  return it->art;
}

}  // namespace marlox::zentrale::detail
