// Name lookup under the command's deadline.
//
// libpq resolves a host name with a blocking getaddrinfo call, which no
// deadline reaches: a name server that does not answer holds the command
// for as long as resolv.conf allows (timeout times attempts times servers).
// The connection therefore looks the name up itself, asynchronously, and
// hands libpq the address as `hostaddr` beside the name as `host`, which
// keeps the TLS host-name check and the password file working on the name.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "pg/intern.h"

namespace marlox::pg {
namespace {

std::string uebersetzungFehlt(const std::string& name, const std::string& grund) {
  return "could not translate host name \"" + name + "\" to address: " + grund;
}

/// A lookup in flight. The C library's helper thread writes into it until
/// the request is finished or cancelled.
struct Anfrage {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
};

std::string numerisch(const sockaddr* a, socklen_t len) {
  char buf[NI_MAXHOST];
  if (::getnameinfo(a, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return buf;
}

}  // namespace

Expected<std::vector<std::string>> Resolve(const std::string& name, Clock::time_point end,
                                           const Context& ctx) {
  auto anfrage = std::make_unique<Anfrage>();
  anfrage->name = name;
  anfrage->hints.ai_family = AF_UNSPEC;
  anfrage->hints.ai_socktype = SOCK_STREAM;
  anfrage->cb.ar_name = anfrage->name.c_str();
  anfrage->cb.ar_request = &anfrage->hints;
  gaicb* liste[] = {&anfrage->cb};
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, liste, 1, nullptr); rc != 0) {
    return Fail(uebersetzungFehlt(name, ::gai_strerror(rc)));
  }
  int rc;
  while ((rc = ::gai_error(&anfrage->cb)) == EAI_INPROGRESS) {
    const auto jetzt = Clock::now();
    if (ctx.Ended() != ContextEnd::kNone || jetzt >= end) {
      // A request the helper thread has begun cannot be cancelled; it goes
      // on writing into `anfrage`, which therefore is left to it. The
      // command ends soon after, one lookup at most is left so.
      if (::gai_cancel(&anfrage->cb) != EAI_CANCELED) (void)anfrage.release();
      if (ctx.Ended() == ContextEnd::kCancelled) return Fail(kCancelled);
      return Fail(uebersetzungFehlt(name, kTimeout));
    }
    // Short slices, so that a signal's cancellation flag is seen soon.
    const auto rest = std::min<Clock::duration>(end - jetzt, std::chrono::milliseconds(200));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    const gaicb* warten[] = {&anfrage->cb};
    (void)::gai_suspend(warten, 1, &ts);
  }
  if (rc != 0) return Fail(uebersetzungFehlt(name, ::gai_strerror(rc)));
  std::vector<std::string> adressen;
  for (const addrinfo* a = anfrage->cb.ar_result; a != nullptr; a = a->ai_next) {
    std::string s = numerisch(a->ai_addr, a->ai_addrlen);
    if (!s.empty() && std::find(adressen.begin(), adressen.end(), s) == adressen.end()) {
      adressen.push_back(std::move(s));
    }
  }
  ::freeaddrinfo(anfrage->cb.ar_result);
  if (adressen.empty()) return Fail(uebersetzungFehlt(name, "no address"));
  return adressen;
}

}  // namespace marlox::pg
