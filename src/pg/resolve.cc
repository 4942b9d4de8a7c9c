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

std::string cannotTranslate(const std::string& name, const std::string& why) {
  return "could not translate host name \"" + name + "\" to address: " + why;
}

/// A lookup in flight. The C library's helper thread writes into it until
/// the request is finished or cancelled.
struct Request {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
};

std::string numeric(const sockaddr* a, socklen_t len) {
  char buf[NI_MAXHOST];
  if (::getnameinfo(a, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return buf;
}

}  // namespace

Expected<std::vector<std::string>> Resolve(const std::string& name, Clock::time_point end,
                                           const Lauf& lauf) {
  auto request = std::make_unique<Request>();
  request->name = name;
  request->hints.ai_family = AF_UNSPEC;
  request->hints.ai_socktype = SOCK_STREAM;
  request->cb.ar_name = request->name.c_str();
  request->cb.ar_request = &request->hints;
  gaicb* list[] = {&request->cb};
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return Fail(cannotTranslate(name, ::gai_strerror(rc)));
  }
  int rc;
  while ((rc = ::gai_error(&request->cb)) == EAI_INPROGRESS) {
    const auto now = Clock::now();
    if (lauf.Ended() != Lauf::Ende::kNone || now >= end) {
      // A request the helper thread has begun cannot be cancelled; it goes
      // on writing into `request`, which therefore is left to it. The
      // command ends soon after, one lookup at most is left so.
      if (::gai_cancel(&request->cb) != EAI_CANCELED) (void)request.release();
      if (lauf.Ended() == Lauf::Ende::kCancelled) return Fail(kCancelled);
      return Fail(cannotTranslate(name, kTimeout));
    }
    // Short slices, so that a signal's cancellation flag is seen soon.
    const auto slice = std::min<Clock::duration>(end - now, std::chrono::milliseconds(200));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    const gaicb* waiting[] = {&request->cb};
    (void)::gai_suspend(waiting, 1, &ts);
  }
  if (rc != 0) return Fail(cannotTranslate(name, ::gai_strerror(rc)));
  std::vector<std::string> addresses;
  for (const addrinfo* a = request->cb.ar_result; a != nullptr; a = a->ai_next) {
    std::string s = numeric(a->ai_addr, a->ai_addrlen);
    if (!s.empty() && std::find(addresses.begin(), addresses.end(), s) == addresses.end()) {
      addresses.push_back(std::move(s));
    }
  }
  ::freeaddrinfo(request->cb.ar_result);
  if (addresses.empty()) return Fail(cannotTranslate(name, "no address"));
  return addresses;
}

}  // namespace marlox::pg
