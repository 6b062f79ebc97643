// The outbound dialer choice from upstream_socks5 and the random choice of a
// source address under the IP-version setting.
#include "conf/dialer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/dialer.h"
#include "support/log_capture.h"

namespace veilgate::conf {
namespace {

using namespace std::chrono_literals;

struct DialerCase {
  const char* name;
  std::string url;
  // Expected outcome: an error text, or the dialer that results.
  std::string error;
  bool socks = false;
  std::string server, user, password;
  // A line logged at this level ("" for none) ending with this message.
  std::string level;
  std::string logged;
};

const DialerCase kDialerCases[] = {
    {"empty means direct", "", "", false, "", "", "", "", ""},
    {"no credentials", "socks5://127.0.0.1:1080", "", true, "127.0.0.1:1080", "", "", "INF",
     "Using an upstream SOCKS5 proxy: 127.0.0.1:1080"},
    {"user and password", "socks5://alice:s3cret@127.0.0.1:1080", "", true, "127.0.0.1:1080", "alice",
     "s3cret", "INF", "Using an upstream SOCKS5 proxy: 127.0.0.1:1080"},
    // Authentication is offered only when both are set; the SOCKS5 tests
    // show the greeting this gives.
    {"user without password", "socks5://alice@127.0.0.1:1080", "", true, "127.0.0.1:1080", "alice", "", "INF",
     "Using an upstream SOCKS5 proxy: 127.0.0.1:1080"},
    {"escaped credentials", "socks5://al%40ice:p%3Ass@proxy.example:1080", "", true, "proxy.example:1080",
     "al@ice", "p:ss", "INF", "Using an upstream SOCKS5 proxy: proxy.example:1080"},
    {"scheme in capitals", "SOCKS5://127.0.0.1:1080", "", true, "127.0.0.1:1080", "", "", "INF",
     "Using an upstream SOCKS5 proxy: 127.0.0.1:1080"},
    {"IPv6 proxy", "socks5://[::1]:1080", "", true, "[::1]:1080", "", "", "INF",
     "Using an upstream SOCKS5 proxy: [::1]:1080"},
    {"socks5h refused", "socks5h://127.0.0.1:1080", "only SOCKS5 is supported"},
    {"socks4 refused", "socks4://127.0.0.1:1080", "only SOCKS5 is supported"},
    {"http refused", "http://127.0.0.1:3128", "only SOCKS5 is supported"},
    {"no scheme", "127.0.0.1:1080", "parse \"127.0.0.1:1080\": invalid URL (mismatch)", false, "", "", "",
     "ERR", "parse \"127.0.0.1:1080\": invalid URL (mismatch)"},
    {"unclosed bracket", "socks5://[::1:1080", "parse \"socks5://[::1:1080\": invalid URL (need more)", false,
     "", "", "", "ERR", "parse \"socks5://[::1:1080\": invalid URL (need more)"},
};

TEST(NewDialer, Table) {
  for (const auto& c : kDialerCases) {
    support::LogCapture capture(support::Levels::All);
    Config cfg;
    cfg.UpstreamSOCKS5 = c.url;
    auto dialer = NewDialer(cfg, log::Logger());
    const std::string logged = capture.Text();

    if (!c.error.empty()) {
      ASSERT_FALSE(dialer.has_value()) << c.name;
      EXPECT_EQ(dialer.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(dialer.has_value()) << c.name << ": " << dialer.error().Message();
      ASSERT_NE(*dialer, nullptr) << c.name;
      if (!c.socks) {
        EXPECT_EQ((*dialer)->GetKind(), net::Dialer::Kind::Direct) << c.name;
      } else {
        ASSERT_EQ((*dialer)->GetKind(), net::Dialer::Kind::Socks5) << c.name;
        const auto& socks = static_cast<const net::Socks5Dialer&>(**dialer).Config();
        EXPECT_EQ(socks.server, c.server) << c.name;
        EXPECT_EQ(socks.user, c.user) << c.name;
        EXPECT_EQ(socks.password, c.password) << c.name;
        EXPECT_EQ(socks.handshakeTimeout, 60s) << c.name;
        EXPECT_EQ(socks.udpTimeout, 60s) << c.name;
      }
    }

    if (c.level.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    } else {
      // "<time> LVL > message\n": one line, at the level, with the message.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << c.name << ": " << logged;
      EXPECT_NE(logged.find(" " + c.level + " "), std::string::npos) << c.name << ": " << logged;
      EXPECT_TRUE(logged.ends_with(c.logged + "\n")) << c.name << ": " << logged;
      EXPECT_EQ(logged.find("s3cret"), std::string::npos) << "credentials must not be logged";
    }
  }
}

// ---------------------------------------------------------------------------

net::IP ip(const char* text) { return *net::IP::Parse(text); }

// How often each address (in text form; "none" for no address) comes back.
std::map<std::string, int> sample(const Config& cfg, std::string_view version, int n) {
  std::map<std::string, int> seen;
  for (int i = 0; i < n; ++i) {
    auto got = pickSrcAddr(cfg, version);
    ++seen[got ? got->String() : "none"];
  }
  return seen;
}

TEST(PickSrcAddr, EmptyListGivesNothing) {
  Config cfg;
  for (const char* version : {"", "any", "ipv4", "ipv6", "ipv4only", "ipv6only"})
    EXPECT_FALSE(pickSrcAddr(cfg, version).has_value()) << version;
}

struct PickCase {
  const char* name;
  std::vector<const char*> sources;
  const char* version;
  std::vector<std::string> allowed;  // every address that may come back ("none" for no address)
};

// With N samples and K equally likely answers, every answer must turn up at
// least N/(2K) times: far below the mean, far above anything a broken choice
// (always the first, round robin of the wrong set) gives.
constexpr int kSamples = 2000;

const PickCase kPickCases[] = {
    {"ipv4only takes the IPv4 one", {"192.0.2.10", "2001:db8::10"}, "ipv4only", {"192.0.2.10"}},
    {"ipv6only takes the IPv6 one", {"192.0.2.10", "2001:db8::10"}, "ipv6only", {"2001:db8::10"}},
    {"any takes either", {"192.0.2.10", "2001:db8::10"}, "", {"192.0.2.10", "2001:db8::10"}},
    {"unknown text reads as any", {"192.0.2.10", "2001:db8::10"}, "both", {"192.0.2.10", "2001:db8::10"}},
    {"ipv4 prefers IPv4", {"2001:db8::10", "192.0.2.10"}, "ipv4", {"192.0.2.10"}},
    {"ipv6 prefers IPv6", {"192.0.2.10", "2001:db8::10"}, "ipv6", {"2001:db8::10"}},
    {"ipv6 falls back to IPv4", {"192.0.2.10"}, "ipv6", {"192.0.2.10"}},
    {"ipv4 falls back to IPv6", {"2001:db8::10"}, "ipv4", {"2001:db8::10"}},
    {"ipv6only without IPv6", {"192.0.2.10"}, "ipv6only", {"none"}},
    {"ipv4only without IPv4", {"2001:db8::10", "fe80::1%lo"}, "ipv4only", {"none"}},
    {"random among the preferred family",
     {"192.0.2.1", "2001:db8::1", "192.0.2.2", "192.0.2.3"},
     "ipv4",
     {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
    // Mapped and zoned addresses are IPv6; the zone is not part of the answer.
    {"mapped and link-local are IPv6",
     {"::ffff:192.0.2.1", "fe80::1%lo", "192.0.2.9"},
     "ipv6only",
     {"::ffff:192.0.2.1", "fe80::1"}},
};

TEST(PickSrcAddr, Distributions) {
  for (const auto& c : kPickCases) {
    Config cfg;
    for (const char* s : c.sources) cfg.SourceAddr.push_back(ip(s));
    auto seen = sample(cfg, c.version, kSamples);
    for (const auto& [addr, count] : seen)
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), addr), c.allowed.end())
          << c.name << ": unexpected " << addr;
    const int floor = kSamples / (2 * static_cast<int>(c.allowed.size()));
    for (const auto& addr : c.allowed) EXPECT_GE(seen[addr], floor) << c.name << ": " << addr;
  }
}

TEST(PickSrcAddr, ZoneIsDroppedAndFormsKept) {
  Config cfg;
  cfg.SourceAddr = {ip("fe80::1%lo")};
  auto got = pickSrcAddr(cfg, "ipv6only");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is6());
  EXPECT_EQ(got->Zone(), "");
  cfg.SourceAddr = {ip("::ffff:192.0.2.1")};
  got = pickSrcAddr(cfg, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Size(), 16u);  // an IPv4-mapped address stays in its 16-byte form
}

TEST(PickSrcAddr, SafeFromManyThreads) {
  Config cfg;
  cfg.SourceAddr = {ip("192.0.2.1"), ip("192.0.2.2")};
  std::vector<std::thread> threads;
  std::vector<std::array<int, 2>> counts(4, {0, 0});
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) ++counts[t][pickSrcAddr(cfg, "ipv4only")->Bytes()[3] - 1];
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& c : counts) {
    EXPECT_EQ(c[0] + c[1], 1000);
    EXPECT_GE(c[0], 250);
    EXPECT_GE(c[1], 250);
  }
}

}  // namespace
}  // namespace veilgate::conf
