// Listener port ranges: the additional ports and ranges, the bind address in
// normal form, and the exact error texts operators see.
#include "conf/listeners.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veilgate::conf {
namespace {

using Strings = std::vector<std::string>;
using Ports = std::vector<uint16_t>;

// One call of parseRanges with its expected result. An empty error marks a row that must succeed.
// In the other rows ports stays {} and is never compared, so a list given there would have no
// effect.
struct RangesCase {
  const char* name;
  Strings items;
  Ports ports;        // expected when error is empty
  std::string error;  // the whole message
};

// An item with a dash is a range, cut at its dashes, and the first two pieces are its ends:
// "1-2-3" gives 1 and 2, and "-5" fails on an empty start instead of reading as minus five.
// Numbers fail in two ways: 9223372036854775807 still fits 64 bits and fails the port check, while
// 99999999999999999999 already fails when it is read. Messages quote the bad text with escapes, so
// a newline in the input appears as a backslash and an n. Results follow the order of the items,
// neither sorted nor merged.
const RangesCase kRangesCases[] = {
    {"single ports and a range", {"8080", "8081-8083"}, {8080, 8081, 8082, 8083}, ""},
    {"nothing", {}, {}, ""},
    {"order kept, duplicates stay", {"443", "80", "443"}, {443, 80, 443}, ""},
    {"lowest and highest port", {"1", "65535"}, {1, 65535}, ""},
    {"a plus sign and leading zeros", {"+80", "0080"}, {80, 80}, ""},
    {"range of one port", {"5-5"}, {5}, ""},
    {"pieces after the second dash ignored", {"1-2-3"}, {1, 2}, ""},
    {"signed range ends", {"+7-+9"}, {7, 8, 9}, ""},
    {"port 0", {"0"}, {}, "port 0 out of valid range (1-65535)"},
    {"port 65536", {"65536"}, {}, "port 65536 out of valid range (1-65535)"},
    {"huge port", {"9223372036854775807"}, {}, "port 9223372036854775807 out of valid range (1-65535)"},
    {"beyond 64 bits",
     {"99999999999999999999"},
     {},
     "error parsing port: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
    {"leading space", {" 8080"}, {}, "error parsing port: strconv.Atoi: parsing \" 8080\": invalid syntax"},
    {"trailing newline",
     {"8080\n"},
     {},
     "error parsing port: strconv.Atoi: parsing \"8080\\n\": invalid syntax"},
    {"comma inside an item",
     {"80,81"},
     {},
     "error parsing port: strconv.Atoi: parsing \"80,81\": invalid syntax"},
    {"space inside an item",
     {"80 81"},
     {},
     "error parsing port: strconv.Atoi: parsing \"80 81\": invalid syntax"},
    {"empty item", {""}, {}, "error parsing port: strconv.Atoi: parsing \"\": invalid syntax"},
    {"a sign alone", {"+"}, {}, "error parsing port: strconv.Atoi: parsing \"+\": invalid syntax"},
    {"hexadecimal", {"0x50"}, {}, "error parsing port: strconv.Atoi: parsing \"0x50\": invalid syntax"},
    {"reversed range", {"9000-8000"}, {}, "invalid port range 9000-8000 (must be 1-65535, start <= end)"},
    {"range from 0", {"0-5"}, {}, "invalid port range 0-5 (must be 1-65535, start <= end)"},
    {"range past 65535",
     {"65535-65536"},
     {},
     "invalid port range 65535-65536 (must be 1-65535, start <= end)"},
    {"bad range start",
     {"a-5"},
     {},
     "error parsing port range start \"a\": strconv.Atoi: parsing \"a\": invalid syntax"},
    {"empty range end",
     {"5-"},
     {},
     "error parsing port range end \"\": strconv.Atoi: parsing \"\": invalid syntax"},
    {"negative number reads as a range",
     {"-5"},
     {},
     "error parsing port range start \"\": strconv.Atoi: parsing \"\": invalid syntax"},
    {"range end beyond 64 bits",
     {"1-99999999999999999999"},
     {},
     "error parsing port range end \"99999999999999999999\": strconv.Atoi: parsing \"99999999999999999999\": "
     "value out of range"},
    {"stops at the first bad item", {"80", "0", "x"}, {}, "port 0 out of valid range (1-65535)"},
};

// The ASSERT lines leave the whole test, not just the row, so after a wrong kind of result the
// later rows do not run. A wrong value or message only fails an EXPECT, and the loop goes on.
TEST(ParseRanges, Table) {
  for (const auto& c : kRangesCases) {
    auto got = parseRanges(c.items);
    if (c.error.empty()) {
      // The next line dereferences got, so a failed result has to stop here. The streamed operands
      // are evaluated only when the assertion fails, which is why got.error() may stand in a line
      // that expects a value.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.ports) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

// The widest legal range ends at the largest uint16_t. A 16-bit counter that ran up to and
// including 65535 would wrap to 0 and never finish, so this case guards the end of the expansion
// loop.
TEST(ParseRanges, WholePortSpace) {
  auto got = parseRanges({"1-65535"});
  ASSERT_TRUE(got.has_value());
  // There are 65535 ports, not 65536, because 0 is excluded. The size must be certain before
  // front() and back(), which are undefined on an empty vector.
  ASSERT_EQ(got->size(), 65535u);
  EXPECT_EQ(got->front(), 1);
  EXPECT_EQ(got->back(), 65535);
}

// One call of parseBinders: bind and additional go in, and listeners is the expected list when
// error is empty. As with RangesCase, the list is not compared in error rows.
struct BindersCase {
  const char* name;
  std::string bind;
  Strings additional;
  Strings listeners;
  std::string error;
};

// The bind address comes first, then its IP joined with each additional port. The parsed address
// is printed, not the input: "[2001:0DB8:0000:0000::0001]:0080" becomes "[2001:db8::1]:80", and
// additional port 81 gets the same short host. Port 0 is accepted in the bind address but refused
// as an additional port. An empty bind address gives an empty list without an error, even when the
// additional items could not be parsed.
const BindersCase kBindersCases[] = {
    {"ports and a range",
     "0.0.0.0:80",
     {"8080", "8081-8083"},
     {"0.0.0.0:80", "0.0.0.0:8080", "0.0.0.0:8081", "0.0.0.0:8082", "0.0.0.0:8083"},
     ""},
    {"no additional ports", "0.0.0.0:443", {}, {"0.0.0.0:443"}, ""},
    {"IPv6", "[::]:443", {"8443"}, {"[::]:443", "[::]:8443"}, ""},
    {"empty bind address ignores the rest", "", {"not even a port"}, {}, ""},
    {"duplicate of the main port stays", "0.0.0.0:443", {"443"}, {"0.0.0.0:443", "0.0.0.0:443"}, ""},
    {"normal form", "[2001:0DB8:0000:0000::0001]:0080", {"81"}, {"[2001:db8::1]:80", "[2001:db8::1]:81"}, ""},
    {"zone kept", "[fe80::1%eth0]:443", {"444"}, {"[fe80::1%eth0]:443", "[fe80::1%eth0]:444"}, ""},
    {"IPv4-mapped stays IPv6", "[::ffff:192.0.2.1]:80", {}, {"[::ffff:192.0.2.1]:80"}, ""},
    {"port 0 for the bind address", "127.0.0.1:0", {}, {"127.0.0.1:0"}, ""},
    {"host name",
     "localhost:80",
     {},
     {},
     "error parsing bind address \"localhost:80\": ParseAddrPort(\"localhost:80\"): unable to parse IP "
     "\"localhost\""},
    {"no host", ":80", {}, {}, "error parsing bind address \":80\": ParseAddrPort(\":80\"): no IP"},
    {"no port",
     "0.0.0.0:",
     {},
     {},
     "error parsing bind address \"0.0.0.0:\": ParseAddrPort(\"0.0.0.0:\"): no port"},
    {"no colon",
     "0.0.0.0",
     {},
     {},
     "error parsing bind address \"0.0.0.0\": ParseAddrPort(\"0.0.0.0\"): not an ip:port"},
    {"port too big",
     "0.0.0.0:65536",
     {},
     {},
     "error parsing bind address \"0.0.0.0:65536\": ParseAddrPort(\"0.0.0.0:65536\"): invalid port "
     "\"65536\""},
    {"port by name",
     "0.0.0.0:https",
     {},
     {},
     "error parsing bind address \"0.0.0.0:https\": ParseAddrPort(\"0.0.0.0:https\"): invalid port "
     "\"https\""},
    {"IPv4 in brackets",
     "[0.0.0.0]:80",
     {},
     {},
     "error parsing bind address \"[0.0.0.0]:80\": ParseAddrPort(\"[0.0.0.0]:80\"): square brackets can only "
     "be "
     "used with IPv6 addresses"},
    {"IPv6 without brackets",
     "::1:80",
     {},
     {},
     "error parsing bind address \"::1:80\": ParseAddrPort(\"::1:80\"): IPv6 addresses must be surrounded by "
     "square brackets"},
    {"unclosed bracket",
     "[::1:80",
     {},
     {},
     "error parsing bind address \"[::1:80\": ParseAddrPort(\"[::1:80\"): missing ]"},
    {"leading zero in IPv4",
     "010.0.0.1:80",
     {},
     {},
     "error parsing bind address \"010.0.0.1:80\": ParseAddrPort(\"010.0.0.1:80\"): unable to parse IP "
     "\"010.0.0.1\""},
    {"bad additional port",
     "0.0.0.0:80",
     {"0"},
     {},
     "error parsing bind address range: port 0 out of valid range (1-65535)"},
    {"bad additional range",
     "[::]:80",
     {"9000-8000"},
     {},
     "error parsing bind address range: invalid port range 9000-8000 (must be 1-65535, start <= end)"},
};

// The start of a message tells which input failed: "error parsing bind address" followed by the
// quoted address, or "error parsing bind address range" followed by the text that parseRanges
// gives for the bad item.
TEST(ParseBinders, Table) {
  for (const auto& c : kBindersCases) {
    auto got = parseBinders(c.bind, c.additional);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.listeners) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

// The two sides use different hosts and ports, so a function that read or filled the fields of the
// other side would show up in the lists. The range 8443-8444 must arrive as two separate
// listeners.
TEST(SetBindListeners, FillsBothLists) {
  Config cfg;
  cfg.BindHTTP = "0.0.0.0:80";
  cfg.BindHTTPAdditional = {"8080"};
  cfg.BindHTTPS = "[::]:443";
  cfg.BindHTTPSAdditional = {"8443-8444"};
  log::Logger logger;
  ASSERT_TRUE(SetBindHTTPListeners(cfg, logger).has_value());
  ASSERT_TRUE(SetBindHTTPSListeners(cfg, logger).has_value());
  EXPECT_EQ(cfg.BindHTTPListeners, (Strings{"0.0.0.0:80", "0.0.0.0:8080"}));
  EXPECT_EQ(cfg.BindHTTPSListeners, (Strings{"[::]:443", "[::]:8443", "[::]:8444"}));
}

// The two calls fail at different stages, HTTP on the bind address itself and HTTPS on an
// additional port after a good bind address. In both cases the old list must survive, so it may be
// replaced only once the parse has succeeded.
TEST(SetBindListeners, ErrorsAreWrappedAndLeaveTheListAlone) {
  Config cfg;
  cfg.BindHTTP = ":80";
  // This text is not an address, so it cannot come out of a parse. Finding it afterwards proves
  // that the list was neither cleared nor refilled.
  cfg.BindHTTPListeners = {"kept"};
  cfg.BindHTTPS = "0.0.0.0:443";
  cfg.BindHTTPSAdditional = {"65536"};
  cfg.BindHTTPSListeners = {"kept too"};
  log::Logger logger;

  auto http = SetBindHTTPListeners(cfg, logger);
  ASSERT_FALSE(http.has_value());
  // Each layer puts its own text in front of its cause: first the setter with the protocol, then
  // the bind address, then the address parser.
  EXPECT_EQ(http.error().Message(),
            "error parsing bind addresses for HTTP: error parsing bind address \":80\": "
            "ParseAddrPort(\":80\"): no IP");
  EXPECT_EQ(cfg.BindHTTPListeners, Strings{"kept"});

  auto https = SetBindHTTPSListeners(cfg, logger);
  ASSERT_FALSE(https.has_value());
  EXPECT_EQ(
      https.error().Message(),
      "error parsing bind addresses for HTTPS: error parsing bind address range: port 65536 out of valid "
      "range (1-65535)");
  EXPECT_EQ(cfg.BindHTTPSListeners, Strings{"kept too"});
  // The chain of causes reads outermost first, down to the range check.
  EXPECT_EQ(https.error().Root().Message(), "port 65536 out of valid range (1-65535)");
}

}  // namespace
}  // namespace veilgate::conf
