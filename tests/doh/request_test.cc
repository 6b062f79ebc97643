// The request parsers and their helpers, as tables of inputs and outcomes.
#include "doh/request.h"

#include <gtest/gtest.h>

#include "dns/wire/wire.h"
#include "doh/config.h"
#include "doh/form.h"

namespace veilgate::doh {
namespace {

namespace wire = dns::wire;

// With edns and subnet left at their defaults this is the plain client query; the IETF parser is
// expected to add the payload size and subnet to it.
std::vector<uint8_t> ednsQuery(uint16_t id, std::string_view name, uint16_t type, uint16_t edns = 0,
                               std::optional<wire::ClientSubnet> subnet = std::nullopt) {
  std::vector<uint8_t> out(512);
  auto n =
      wire::BuildQuery(out, {.id = id, .name = name, .type = type, .ednsPayload = edns, .subnet = subnet});
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(n) << n.error().Message();
  out.resize(*n);
  return out;
}

// Gives the unpadded form that DecodeBase64URL accepts. The bytes 0xFF 0xEF split into 111111,
// 111110 and 1111, the last widened to 111100: 63, 62 and 60, or "_-8".
std::string base64url(const std::vector<uint8_t>& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      // Lowered before the shift, so that the oldest six unwritten bits land at the bottom of acc.
      bits -= 6;
      out.push_back(k[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(k[(acc << (6 - bits)) & 63]);
  return out;
}

// Holds what one parser call reads and writes. A test builds it, adjusts conf and req, and then
// calls IETF() or Google(). The default peer is a global address, so a subnet is derived from it
// unless the request says otherwise.
struct Fixture {
  Config conf = NewDefaultConfig();
  HttpRequest req;
  ParsedForm form;
  HttpResponse w;

  Fixture(std::string method, std::string target, std::string remote = "203.0.113.77:4000") {
    req.method = std::move(method);
    req.target = std::move(target);
    req.remoteAddr = std::move(remote);
  }
  DNSRequest IETF() {
    // Parsed here and not in the constructor, because tests set headers and body after
    // construction.
    form = ParseForm(req);
    return parseRequestIETF({conf, req, form}, w);
  }
  DNSRequest Google() {
    form = ParseForm(req);
    return parseRequestGoogle({conf, req, form});
  }
};

// A message that does not parse fails the test. One without an OPT record, without a subnet
// option, or with an unreadable one gives nullopt, so callers that expect a subnet must check for
// it.
std::optional<wire::ClientSubnet> subnetOf(const std::vector<uint8_t>& msg) {
  auto m = wire::Message::Parse(msg);
  EXPECT_TRUE(m) << m.error().Message();
  if (!m || !m->Edns()) return std::nullopt;
  auto s = m->Edns()->Subnet();
  return s ? *s : std::nullopt;
}

// The split is at the first colon, so an IPv6 address keeps its own: "tcp:[2001:db8::1]:53" gives
// "tcp" and "[2001:db8::1]:53". A prefix that is empty, in upper case or with digits leaves both
// parts empty. "quic" passes: the form of the type is judged here, not whether it is supported.
TEST(AddressAndType, Table) {
  struct Case {
    std::string entry, address, type;
  } cases[] = {
      {"udp:8.8.8.8:53", "8.8.8.8:53", "udp"},
      {"tcp:[2001:db8::1]:53", "[2001:db8::1]:53", "tcp"},
      {"tcp-tls:1.1.1.1:853", "1.1.1.1:853", "tcp-tls"},
      {"8.8.8.8:53", "", ""},  // "8.8.8.8" holds digits: no type
      {"UDP:8.8.8.8:53", "", ""},
      {":53", "", ""},
      {"quic:9.9.9.9:853", "9.9.9.9:853", "quic"},
  };
  for (const auto& c : cases) {
    auto got = addressAndType(c.entry);
    EXPECT_EQ(got.address, c.address) << c.entry;
    EXPECT_EQ(got.type, c.type) << c.entry;
  }
}

TEST(Config, Defaults) {
  Config c = NewDefaultConfig();
  EXPECT_EQ(c.Listen, (std::vector<std::string>{"127.0.0.1:8053", "[::1]:8053"}));
  EXPECT_EQ(c.Upstream, (std::vector<std::string>{"udp:8.8.8.8:53", "udp:8.8.4.4:53"}));
  EXPECT_EQ(c.Path, "/dns-query");
  EXPECT_EQ(c.Timeout, 10u);
  EXPECT_EQ(c.Tries, 1u);
  // Fails if even one of the three switches is on by default.
  EXPECT_FALSE(c.Verbose || c.TLSClientAuth || c.ECSUsePreciseIP);
}

// Empty input is a success with zero bytes, not a refusal.
TEST(Base64URL, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"_-8", "\xff\xef"},
      {"YQ==", std::nullopt},  // padding is refused
      {"Y", std::nullopt},     // a lone character is not a byte
      {"YW+j", std::nullopt},  // the standard alphabet's '+' is not URL-safe
      {"YW/j", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64URL(c.in);
    // Also guards the dereference of c.out below: past this line both sides hold a value or
    // neither does.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.out) << c.in;
    }
  }
}

TEST(Form, QueryAndBody) {
  HttpRequest req;
  req.method = "POST";
  // The first "name" wins over the later one, and %2E decodes to a dot. The bad escape and the
  // pair with a semicolon are each dropped, while parsing goes on to the pairs after them.
  req.target = "/dns-query?name=a%2Eexample&type=AAAA&bad=%zz&x=1;y=2&name=second";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "type=MX&cd=true+false";
  ParsedForm f = ParseForm(req);
  EXPECT_EQ(f.Value("type"), "MX");  // the body comes first
  EXPECT_EQ(f.Value("name"), "a.example");
  // A plus sign in a form body stands for a space.
  EXPECT_EQ(f.Value("cd"), "true false");
  // The query's own values stay readable apart from the merged view, where the body has hidden
  // this one.
  EXPECT_EQ(f.query.Value("type"), "AAAA");
  EXPECT_FALSE(f.Has("bad"));
  EXPECT_FALSE(f.Has("x"));
  EXPECT_EQ(f.error, "invalid URL escape in query");

  // The request is reused with new headers, body and target, and the error of the first parse must
  // not carry over.
  req.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  req.body = "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nm.example\r\n--XyZ--\r\n";
  req.target = "/dns-query";
  f = ParseForm(req);
  EXPECT_EQ(f.Value("name"), "m.example");
  EXPECT_EQ(f.error, "");
}

// Without a prefix, IPv4 gets 24 and IPv6 gets 56. A given prefix is held to the range of one
// byte, not to the address length: 200 passes and 256 does not. An IPv4-mapped address counts as
// family 1. "0/0" is refused here, although the JSON parser accepts it as a special value.
TEST(ParseSubnet, Table) {
  struct Case {
    std::string in;
    bool ok;
    uint16_t family;
    uint8_t prefix;
  } cases[] = {
      {"192.0.2.1", true, 1, 24},       {"2001:db8::1", true, 2, 56}, {"192.0.2.0/20", true, 1, 20},
      {"2001:db8::/200", true, 2, 200}, {"0.0.0.0/0", true, 1, 0},    {"::ffff:192.0.2.1/24", true, 1, 24},
      {"192.0.2.1/256", false, 0, 0},   {"192.0.2.1/", false, 0, 0},  {"bogus", false, 0, 0},
      {"192.0.2.1/x", false, 0, 0},     {"0/0", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = parseSubnet(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    // A refused input has no family or prefix to compare, just the message, which must quote the
    // argument as given.
    if (!got) {
      EXPECT_EQ(got.error().Message(), "invalid argument value: \"edns_client_subnet\" = \"" + c.in + "\"");
      continue;
    }
    EXPECT_EQ(got->family, c.family) << c.in;
    EXPECT_EQ(got->prefix, c.prefix) << c.in;
  }
}

TEST(FindClientIP, Table) {
  struct Case {
    std::string remote;
    HeaderList headers;
    std::string target;
    bool allowNonGlobal;
    std::string want;  // empty: none
  } cases[] = {
      {"203.0.113.77:1", {}, "/", false, "203.0.113.77"},
      {"127.0.0.1:1", {}, "/", false, ""},
      {"127.0.0.1:1", {}, "/", true, "127.0.0.1"},
      {"127.0.0.1:1", {{"X-Forwarded-For", "10.0.0.1, 198.51.100.7"}}, "/", false, "198.51.100.7"},
      {"203.0.113.9:1", {{"X-Forwarded-For", "10.0.0.1"}}, "/", false, "203.0.113.9"},
      {"127.0.0.1:1",
       {{"X-Forwarded-For", "10.0.0.1"}, {"X-Real-IP", " 198.51.100.8 "}},
       "/",
       false,
       "198.51.100.8"},
      {"203.0.113.9:1", {{"X-Real-IP", "not-an-ip"}}, "/", true, ""},  // step 4 is not tried
      {"203.0.113.9:1", {{"X-Real-IP", "10.1.1.1"}}, "/", false, "203.0.113.9"},
      {"203.0.113.9:1", {}, "/?no_ecs=TRUE", false, ""},
      {"[2001:db8::5]:1", {}, "/", false, "2001:db8::5"},
      {"[fe80::1]:1", {}, "/", false, ""},
      {"[::ffff:10.0.0.1]:1", {}, "/", false, ""},
      {"100.64.0.1:1", {}, "/", false, ""},
      {"192.0.0.9:1", {}, "/", false, "192.0.0.9"},  // 192.0.0.0/29 ends at .7
  };
  for (const auto& c : cases) {
    Config conf = NewDefaultConfig();
    conf.ECSAllowNonGlobalIP = c.allowNonGlobal;
    HttpRequest req;
    req.remoteAddr = c.remote;
    req.headers = c.headers;
    req.target = c.target;
    Form q;
    // no_ecs is looked up in the query of the URL, so the form is filled from the target alone.
    ParseQueryInto(TargetQuery(req.target), q);
    auto got = findClientIP(conf, req, q);
    EXPECT_EQ(got ? got->String() : "", c.want) << c.remote << " " << c.target;
  }
}

// The derived subnet has its host bits cleared. At /56 the fourth group 02ff keeps its upper eight
// bits and becomes 0200; at /24 the last byte 77 becomes 0. A precise address keeps its full
// length, /32 for IPv4.
TEST(ParseRequestIETF, RewritesIDAndAddsOptAndSubnet) {
  struct Case {
    std::string remote;
    bool precise;
    std::optional<std::string> subnet;  // "address/prefix" expected in the forwarded query
  } cases[] = {
      {"203.0.113.77:5", false, "203.0.113.0/24"},
      {"203.0.113.77:5", true, "203.0.113.77/32"},
      {"[2001:db8:1:2ff::9]:5", false, "2001:db8:1:200::/56"},
      {"127.0.0.1:5", false, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f("GET", "/dns-query?dns=" + base64url(ednsQuery(0x1234, "example.com", wire::kTypeA)), c.remote);
    f.conf.ECSUsePreciseIP = c.precise;
    DNSRequest r = f.IETF();
    ASSERT_EQ(r.errcode, 0) << r.errtext;
    EXPECT_EQ(r.transactionID, 0x1234);
    // True for the loopback peer as well: it records that the client sent no subnet, not that one
    // was added.
    EXPECT_TRUE(r.isTailored);
    auto m = wire::Message::Parse(r.request);
    ASSERT_TRUE(m);
    auto edns = m->Edns();
    ASSERT_TRUE(edns);
    EXPECT_EQ(edns->PayloadSize(), 4096);
    EXPECT_FALSE(edns->DnssecOk());
    // Payload size and subnet share a single OPT record, so the additional section grows by one.
    EXPECT_EQ(m->Head().arcount, 1);
    auto s = subnetOf(r.request);
    if (!c.subnet) {
      EXPECT_FALSE(s) << c.remote;
    } else {
      ASSERT_TRUE(s) << c.remote;
      // For family 1 the address is in the first four bytes of the field.
      net::IP ip = s->family == 1 ? net::IP::V4({s->address[0], s->address[1], s->address[2], s->address[3]})
                                  : net::IP::V6(s->address);
      EXPECT_EQ(ip.String() + "/" + std::to_string(s->sourcePrefix), *c.subnet);
    }
  }
}

TEST(ParseRequestIETF, RandomIDs) {
  // The forwarded ID is random: across 8 requests it cannot always stay 0x1234.
  int same = 0;
  for (int i = 0; i < 8; ++i) {
    Fixture f("GET", "/dns-query?dns=" + base64url(ednsQuery(0x1234, "example.com", wire::kTypeA)));
    DNSRequest r = f.IETF();
    // The parentheses are needed because == binds tighter than |.
    same += (r.request[0] << 8 | r.request[1]) == 0x1234;
  }
  EXPECT_LT(same, 8);
}

TEST(ParseRequestIETF, ClientSubnetKept) {
  auto cs = wire::ClientSubnet::FromAddress(std::array<uint8_t, 4>{198, 51, 100, 0}, 24);
  Fixture f("POST", "/dns-query");
  f.req.headers = {{"Content-Type", "application/dns-message"}};
  auto q = ednsQuery(7, "example.com", wire::kTypeA, 1232, *cs);
  f.req.body.assign(q.begin(), q.end());
  DNSRequest r = f.IETF();
  ASSERT_EQ(r.errcode, 0) << r.errtext;
  EXPECT_FALSE(r.isTailored);
  EXPECT_EQ(subnetOf(r.request), *cs);
  EXPECT_EQ(wire::Message::Parse(r.request)->Edns()->PayloadSize(), 1232);
}

// Most cases break one thing around a good query. The content type must match exactly, so a
// charset parameter makes the body count as absent, as does an empty body. An oversized body is
// reported as a read failure, whatever bytes arrived.
TEST(ParseRequestIETF, Refusals) {
  auto good = ednsQuery(1, "example.com", wire::kTypeA);
  struct Case {
    std::string method, target, contentType, body, text;
    bool tooLarge = false;
  } cases[] = {
      {"GET", "/dns-query?dns=" + base64url(good) + "==", "", "",
       "Invalid argument value: \"dns\" = \"" + base64url(good) + "==\""},
      {"GET", "/dns-query", "", "", "Invalid argument value: \"dns\""},
      {"POST", "/dns-query", "application/dns-message; charset=utf-8", std::string(good.begin(), good.end()),
       "Invalid argument value: \"dns\""},
      {"POST", "/dns-query", "application/dns-message", "", "Invalid argument value: \"dns\""},
      {"POST", "/dns-query", "application/dns-message", "x",
       "Failed to read request body (http: request body too large)", true},
      {"GET", "/dns-query?dns=AAAA", "", "",
       "DNS packet parse failure (dns message: header: message of 3 bytes, want at least 12)"},
  };
  for (const auto& c : cases) {
    Fixture f(c.method, c.target);
    if (!c.contentType.empty()) f.req.headers = {{"Content-Type", c.contentType}};
    f.req.body = c.body;
    f.req.bodyTooLarge = c.tooLarge;
    DNSRequest r = f.IETF();
    EXPECT_EQ(r.errcode, 400) << c.target;
    // The parser's own detail in the parentheses is not compared, so its wording may change.
    if (c.text.starts_with("DNS packet parse failure")) {
      EXPECT_TRUE(r.errtext.starts_with("DNS packet parse failure (")) << r.errtext;
    } else {
      EXPECT_EQ(r.errtext, c.text) << c.target;
    }
  }
}

// For this user agent the parser answers the probe itself: it fills the response and returns
// kAnswerWritten, so nothing is left to forward. The answer echoes the probe's ID 0xCAFE and has
// RCODE 5, REFUSED.
TEST(ParseRequestIETF, DNSCryptProbe) {
  const std::vector<uint8_t> probe = {0xca, 0xfe, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x29,
                                      0x10, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};
  Fixture f("GET", "/dns-query?dns=" + base64url(probe));
  f.req.headers = {{"User-Agent", "dnscrypt-proxy 2.0"}};
  DNSRequest r = f.IETF();
  EXPECT_EQ(r.errcode, kAnswerWritten);
  EXPECT_EQ(f.w.status, 200);
  EXPECT_EQ(*f.w.Header("Content-Type"), "application/dns-message");
  // The answer depends on the client software too, so User-Agent joins Accept here.
  EXPECT_EQ(*f.w.Header("Vary"), "Accept, User-Agent");
  auto m = wire::Message::Parse(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.w.body.data()), f.w.body.size()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Head().id, 0xCAFE);
  EXPECT_EQ(m->Head().rcode, 5);
  EXPECT_EQ(m->Head().ancount, 1);

  // The same bytes from another client are an ordinary query and parse without error.
  Fixture other("GET", "/dns-query?dns=" + base64url(probe));
  other.req.headers = {{"User-Agent", "curl/8"}};
  EXPECT_EQ(other.IETF().errcode, 0);
}

// Type names and booleans ignore case, and a missing type means A. A numeric type must fit 16
// bits, so 65 passes and 65536 is refused. Names come out fully qualified, with non-ASCII labels
// in their xn-- form.
TEST(ParseRequestGoogle, Table) {
  struct Case {
    std::string query;
    int errcode;
    std::string errtext;
    uint16_t type = 0;
    bool cd = false;
    std::string name = "";
  } cases[] = {
      {"name=example.com", 0, "", wire::kTypeA, false, "example.com."},
      {"name=example.com.&type=aaaa", 0, "", wire::kTypeAAAA, false, "example.com."},
      {"name=example.com&type=65", 0, "", 65},
      {"name=example.com&type=65536", 400, "Invalid argument value: \"type\" = \"65536\""},
      {"name=example.com&type=BOGUS", 400, "Invalid argument value: \"type\" = \"BOGUS\""},
      {"name=example.com&cd=TRUE", 0, "", wire::kTypeA, true},
      {"name=example.com&cd=0", 0, "", wire::kTypeA, false},
      {"name=example.com&cd=yes", 400, "Invalid argument value: \"cd\" = \"yes\""},
      {"type=A", 400, "Invalid argument value: \"name\""},
      {"name=b%C3%BCcher.example", 0, "", wire::kTypeA, false, "xn--bcher-kva.example."},
      {"name=example.com&edns_client_subnet=1.2.3.4/33x", 400,
       "invalid argument value: \"edns_client_subnet\" = \"1.2.3.4/33x\""},
  };
  for (const auto& c : cases) {
    Fixture f("GET", "/dns-query?" + c.query);
    DNSRequest r = f.Google();
    EXPECT_EQ(r.errcode, c.errcode) << c.query;
    EXPECT_EQ(r.errtext, c.errtext) << c.query;
    // A refused request has no query to parse.
    if (r.errcode != 0) continue;
    auto m = wire::Message::Parse(r.request);
    ASSERT_TRUE(m) << c.query;
    auto q = *m->FirstQuestion();
    EXPECT_EQ(q.type, c.type) << c.query;
    EXPECT_EQ(m->Head().cd, c.cd) << c.query;
    EXPECT_TRUE(m->Head().rd);
    // The JSON form asks for DNSSEC data by itself, unlike the wire form, where the flag stayed
    // clear for a client that had not set it.
    EXPECT_TRUE(m->Edns()->DnssecOk());
    EXPECT_EQ(m->Edns()->PayloadSize(), 4096);
    if (!c.name.empty()) {
      EXPECT_EQ(q.name.ToText(), c.name);
    }
  }
}

// An explicit subnet clears isTailored, even "0/0", which is sent as family 1 with prefix 0. With
// no_ecs no subnet is sent, yet the flag stays set. The prefix 40 passes parsing, as it fits a
// byte, and fails when the query is packed: errcode stays 0 and packError holds the reason.
TEST(ParseRequestGoogle, Subnets) {
  struct Case {
    std::string query;
    bool tailored;
    std::optional<std::pair<uint16_t, uint8_t>> familyPrefix;
    std::string packError;
  } cases[] = {
      {"name=a.example&edns_client_subnet=0/0", false, std::pair<uint16_t, uint8_t>{1, 0}, ""},
      {"name=a.example&edns_client_subnet=198.51.100.1", false, std::pair<uint16_t, uint8_t>{1, 24}, ""},
      {"name=a.example", true, std::pair<uint16_t, uint8_t>{1, 24}, ""},  // from the peer 203.0.113.77
      {"name=a.example&no_ecs=true", true, std::nullopt, ""},
      {"name=a.example&edns_client_subnet=198.51.100.1/40", false, std::nullopt, "dns: bad netmask"},
  };
  for (const auto& c : cases) {
    Fixture f("GET", "/dns-query?" + c.query);
    DNSRequest r = f.Google();
    ASSERT_EQ(r.errcode, 0) << c.query;
    EXPECT_EQ(r.isTailored, c.tailored) << c.query;
    EXPECT_EQ(r.packError, c.packError) << c.query;
    if (!c.packError.empty()) continue;
    auto s = subnetOf(r.request);
    // Makes sure familyPrefix holds a value whenever the block below reads it.
    ASSERT_EQ(s.has_value(), c.familyPrefix.has_value()) << c.query;
    if (s) {
      EXPECT_EQ(s->family, c.familyPrefix->first) << c.query;
      EXPECT_EQ(s->sourcePrefix, c.familyPrefix->second) << c.query;
    }
  }
}

}  // namespace
}  // namespace veilgate::doh
