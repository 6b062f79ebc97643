/*
 * Answers two questions about local network interfaces: whether a name exists, and which addresses
 * it carries. Both ask the kernel on each call and keep nothing in between.
 */
#include "net/interfaces.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "net/error_text.h"

namespace veilgate::net {
namespace {

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(b[i]);
  return bits;
}

}  // namespace

Status FindInterface(const std::string& name) {
  if (::if_nametoindex(name.c_str()) != 0) return {};
  // Saved at once, because building the message may change errno.
  int err = errno;
  return Fail(err == ENODEV || err == ENXIO ? "route ip+net: no such network interface"
                                            : "route ip+net: " + ErrnoText(err));
}

// A name that matches nothing yields an empty list, not an error; FindInterface is the call that
// tells the two apart.
Result<std::vector<std::string>> InterfaceAddresses(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Failf("route ip+net: {}", ErrnoText(errno));
  std::vector<std::string> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Interfaces without an address are listed with a null `ifa_addr`, which must not be
    // dereferenced below.
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    std::string_view ifName(ifa->ifa_name);
    // The colon is required after the prefix: "eth0" takes in "eth0:1" but not "eth01".
    if (ifName != name &&
        !(ifName.starts_with(name) && ifName.size() > name.size() && ifName[name.size()] == ':'))
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    out.push_back(fmt::format("{}/{}", text, prefixLength(ifa->ifa_netmask)));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace veilgate::net
