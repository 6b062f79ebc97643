// Public address discovery with plain POSIX sockets and libcurl: it runs
// once, on the main thread, before the event loop exists.
#include "net/publicip.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "net/error_text.h"
#include "net/ip.h"

namespace veilgate::net {
namespace {

// An echo answer is one address; anything much longer is not worth reading.
constexpr size_t kMaxEchoBody = 64 * 1024;

// The public resolvers whose route tells which source address is used, and
// the echo services that answer with the address they see.
constexpr const char* kProbeIPv4 = "8.8.8.8";
constexpr const char* kProbeIPv6 = "2001:4860:4860::8888";
constexpr const char* kEchoIPv4 = "https://api.ipify.org";
constexpr const char* kEchoIPv6 = "https://api6.ipify.org";

std::string notDetermined(AddressFamily family) {
  return fmt::format("could not determine the public {} address, please specify it in the configuration",
                     family == AddressFamily::IPv4 ? "IPv4" : "IPv6");
}

class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The local address the system picks for a UDP socket connected to the probe
// destination, as "host:port" text (IPv6 hosts in brackets). The socket stays
// open until the caller is done with the address.
Result<std::string> localAddressTowards(const PublicIPProbe& probe, std::unique_ptr<FD>& socketOut) {
  const bool v6 = probe.family == AddressFamily::IPv6;
  const std::string dest = JoinHostPort(probe.probeHost, std::to_string(probe.probePort));
  const std::string op = fmt::format("dial {} {}", v6 ? "udp6" : "udp", dest);

  sockaddr_storage ss{};
  socklen_t len = 0;
  auto ip = IP::Parse(probe.probeHost);
  if (!ip || ip->Is4() == v6)
    return Failf("{}: address {}: not an IP address of the family", op, probe.probeHost);
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(probe.probePort);
    std::memcpy(&sa->sin6_addr, ip->Bytes(), 16);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(probe.probePort);
    std::memcpy(&sa->sin_addr, ip->Bytes(), 4);
    len = sizeof *sa;
  }

  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("{}: socket: {}", op, ErrnoText(errno));
  socketOut = std::make_unique<FD>(fd);
  if (v6) {
    int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  // Connecting a UDP socket sends nothing: the system only chooses the route
  // and with it the source address.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Failf("{}: connect: {}", op, ErrnoText(errno));

  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
    return Failf("{}: getsockname: {}", op, ErrnoText(errno));
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (local.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&local);
    inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
    port = ntohs(sa->sin6_port);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&local);
    inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
    port = ntohs(sa->sin_port);
  }
  return JoinHostPort(host, std::to_string(port));
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() + n > kMaxEchoBody) return 0;  // libcurl ends with CURLE_WRITE_ERROR
  body->append(data, n);
  return n;
}

}  // namespace

bool IsPrivateSourceAddress(AddressFamily family, std::string_view candidate) {
  auto ip = IP::Parse(candidate);
  if (!ip) return false;
  if (family == AddressFamily::IPv4) return ip->Is4() && ip->IsPrivate();
  return ip->Is6() && !ip->Is4In6() && ip->IsPrivate();
}

Result<std::string> AskPublicIPEcho(const PublicIPProbe& probe) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Fail(notDetermined(probe.family));
  std::string body;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, probe.echoURL.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(probe.echoLimit.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "veilgate");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Any status counts: an error page comes back as the body.
  if (curl_easy_perform(h) != CURLE_OK || body.empty()) return Fail(notDetermined(probe.family));

  if (probe.family == AddressFamily::IPv6) {
    if (body.starts_with('[')) body.erase(0, 1);
    if (body.ends_with(']')) body.pop_back();
  }
  return body;
}

Result<std::string> DiscoverPublicIP(const PublicIPProbe& probe) {
  std::unique_ptr<FD> socket;
  auto local = localAddressTowards(probe, socket);
  if (!local) return local;

  // Cut at the last ':' (the port); an IPv6 host then loses its brackets.
  std::string candidate = local->substr(0, local->rfind(':'));
  if (probe.family == AddressFamily::IPv6) {
    if (candidate.starts_with('[')) candidate.erase(0, 1);
    if (candidate.ends_with(']')) candidate.pop_back();
  }
  if (!IsPrivateSourceAddress(probe.family, candidate)) return candidate;
  return AskPublicIPEcho(probe);
}

Result<std::string> GetPublicIPv4() {
  return DiscoverPublicIP(
      {.family = AddressFamily::IPv4, .probeHost = kProbeIPv4, .probePort = 53, .echoURL = kEchoIPv4});
}

Result<std::string> GetPublicIPv6() {
  return DiscoverPublicIP(
      {.family = AddressFamily::IPv6, .probeHost = kProbeIPv6, .probePort = 53, .echoURL = kEchoIPv6});
}

}  // namespace veilgate::net
