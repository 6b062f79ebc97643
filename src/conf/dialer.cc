#include "conf/dialer.h"

#include <atomic>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "base/quote.h"
#include "net/dialer.h"

namespace veilgate::conf {
namespace {

// The process-wide pseudo-random source behind the source-address choice:
// splitmix64 over one atomic counter, so concurrent callers never lock and
// never see the same number. Not for anything secret.
uint64_t nextRandom() {
  static std::atomic<uint64_t> state{
      std::random_device{}() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  uint64_t z = state.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Uniform in [0, n) (the bias for small n is far below anything observable).
size_t randomIndex(size_t n) {
  return static_cast<size_t>((static_cast<unsigned __int128>(nextRandom()) * n) >> 64);
}

// The form an address is bound with: IPv6 without its zone.
net::IP withoutZone(const net::IP& ip) {
  if (!ip.Is6() || ip.Zone().empty()) return ip;
  std::array<uint8_t, 16> b;
  std::copy_n(ip.Bytes(), 16, b.begin());
  return net::IP::V6(b);
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<std::shared_ptr<net::Dialer>> NewDialer(const Config& config, const log::Logger& logger) {
  if (config.UpstreamSOCKS5.empty()) return std::make_shared<net::DirectDialer>();
  auto parsed = boost::urls::parse_uri(config.UpstreamSOCKS5);
  if (!parsed) {
    // Boost.URL names only the grammar step that failed ("mismatch"); say what it was parsing.
    Error err(
        fmt::format("parse {}: invalid URL ({})", Quote(config.UpstreamSOCKS5), parsed.error().message()));
    VG_ERROR(logger, err.Message());
    return std::unexpected(std::move(err));
  }
  const auto& url = *parsed;
  if (lowerCase(url.scheme()) != "socks5") return Fail("only SOCKS5 is supported");

  net::Socks5Config socks;
  socks.server = std::string(url.encoded_host_and_port());
  if (url.has_userinfo()) {
    socks.user = url.user();
    if (url.has_password()) socks.password = url.password();
  }
  socks.handshakeTimeout = net::kDefaultSocks5HandshakeTimeout;
  socks.udpTimeout = std::chrono::seconds(60);
  VG_INFO(logger, fmt::format("Using an upstream SOCKS5 proxy: {}", socks.server));
  return std::make_shared<net::Socks5Dialer>(std::move(socks));
}

std::optional<net::IP> pickSrcAddr(const Config& config, std::string_view ipVersionText) {
  if (config.SourceAddr.empty()) return std::nullopt;
  const IPVersion version = ParseIPVersion(ipVersionText);
  const auto& all = config.SourceAddr;

  // Only the "only" settings and the preferred family need a sub-list.
  auto pickOf = [&](bool wantV4) -> std::optional<net::IP> {
    size_t count = 0;
    for (const auto& ip : all) count += ip.Is4() == wantV4;
    if (count == 0) return std::nullopt;
    size_t k = randomIndex(count);
    for (const auto& ip : all) {
      if (ip.Is4() != wantV4) continue;
      if (k-- == 0) return withoutZone(ip);
    }
    return std::nullopt;
  };

  switch (version) {
    case IPVersion::IPv4Only:
      return pickOf(true);
    case IPVersion::IPv6Only:
      return pickOf(false);
    case IPVersion::IPv4:
      if (auto ip = pickOf(true)) return ip;
      return pickOf(false);
    case IPVersion::IPv6:
      if (auto ip = pickOf(false)) return ip;
      return pickOf(true);
    case IPVersion::Any:
    default:
      return withoutZone(all[randomIndex(all.size())]);
  }
}

}  // namespace veilgate::conf
