// The address parser and the host:port splitter read outside input (bind
// addresses, Host headers, rule targets, answers): each case is a text an
// operator or a client could send.
#include "net/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace veilgate::net {
namespace {

TEST(IPParse, AcceptsCanonicalFormsAndRefusesTheRest) {
  struct Case {
    std::string in;
    std::string out;  // String() of the parsed value; empty: refused
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.100.9", "10.0.100.9"},
      {"100.64.20.1", "100.64.20.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0000::0001", "2001:db8::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"", ""},
      {"192.0.2", ""},
      {"192.0.2.256", ""},
      {"192.0.2.01", ""},  // leading zeros read as octal elsewhere
      {"1.2.3.4.5", ""},
      {" 192.0.2.1", ""},
      {"192.0.2.1 ", ""},
      {"[::1]", ""},
      {"::1:80:", ""},
      {"fe80::1%", ""},
      {"example.com", ""},
      {std::string("192.0.2.1\0junk", 14), ""},  // nothing after a NUL is ignored
      {std::string("::1\0junk", 8), ""},
      {std::string(65, '1'), ""},
  };
  for (const Case& c : cases) {
    auto ip = IP::Parse(c.in);
    // A refusal is compared as the empty string. That cannot hide an accepted value, since even a
    // default IP prints as "invalid IP".
    EXPECT_EQ(ip ? ip->String() : "", c.out) << "input " << c.in;
  }
}

TEST(IPParse, MappedAddressesStayDistinctButJudgeAsIPv4) {
  const IP mapped = *IP::Parse("::ffff:127.0.0.1");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  // Equality does not look through the mapping; a caller that wants both forms to match has to
  // call Unmap first, as the next check does.
  EXPECT_FALSE(mapped == *IP::Parse("127.0.0.1"));
  EXPECT_EQ(mapped.Unmap(), *IP::Parse("127.0.0.1"));
  EXPECT_TRUE(mapped.IsLoopback());
  EXPECT_TRUE(IP::Parse("::ffff:10.1.2.3")->IsPrivate());
  EXPECT_TRUE(IP::Parse("fd00::1")->IsPrivate());
  EXPECT_FALSE(IP::Parse("172.32.0.1")->IsPrivate());
  EXPECT_TRUE(IP::Parse("172.31.255.255")->IsPrivate());
  EXPECT_TRUE(IP::Parse("::")->IsUnspecified());
  // A default IP holds no address at all, which is different from holding "::".
  EXPECT_FALSE(IP().IsUnspecified());
  EXPECT_EQ(IP().String(), "invalid IP");
}

TEST(SplitHostPort, SplitsLikeTheUsualNetworkLibraries) {
  struct Case {
    std::string in;
    // Brackets are stripped from the host but a zone is kept. The port is only cut off, not
    // checked, so "example.com:" splits with an empty port.
    std::string host, port;  // when it splits
    // The text names the input after "address", except for an empty input, where there is nothing
    // to name.
    std::string error;       // when it does not
  } cases[] = {
      {"127.0.0.1:53", "127.0.0.1", "53", ""},
      {":53", "", "53", ""},
      {"[::1]:853", "::1", "853", ""},
      {"example.com:", "example.com", "", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"", "", "", "missing port in address"},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:53", "", "", "address ::1:53: too many colons in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message from an earlier row cannot satisfy a later one.
    std::string why;
    auto hp = SplitHostPort(c.in, &why);
    if (c.error.empty()) {
      // Fatal, because the next lines dereference hp.
      ASSERT_TRUE(hp) << c.in << ": " << why;
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    } else {
      EXPECT_FALSE(hp) << c.in;
      EXPECT_EQ(why, c.error) << c.in;
    }
  }
  // Joining puts back the brackets that splitting removes, but only around a host that contains
  // colons.
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
}

}  // namespace
}  // namespace veilgate::net
