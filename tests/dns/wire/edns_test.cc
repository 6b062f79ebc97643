/*
 * Checks two layers that read EDNS data: ClientSubnet, which turns the data of one option into
 * prefix fields and back, and the EDNS view that a parsed Message gives over its OPT record. The
 * subnet cases feed raw option bytes to Parse, compare text or error, and write accepted options
 * out again. The view cases build a whole message with the wire helpers, parse it, and then ask
 * for the header-like fields, the options and the subnet. A bad subnet surfaces when Subnet() is
 * called, not when the message is parsed.
 */
#include "dns/wire/edns.h"

#include <gtest/gtest.h>

#include "dns/wire/message.h"
#include "wire_builder.h"

namespace veilgate::dns::wire {
namespace {

using namespace testing;  // the wire helpers

struct SubnetCase {
  const char* title;
  Bytes data;        // option data
  std::string want;  // ToString of the parsed option, or the error text
  bool ok;
};

// Option data is a two-byte family (1 IPv4, 2 IPv6), the source prefix, the scope prefix, then
// just as many address bytes as the source prefix needs, rounded up. Source 20 needs 3 bytes, of
// which the last may use its top four bits: 0xF0 passes, while 0xF8 sets a fifth bit and is
// refused.
const SubnetCase kSubnetCases[] = {
    {"IPv4 /24", Bytes{0, 1, 24, 0, 192, 0, 2}, "192.0.2.0/24/0", true},
    {"IPv4 /32 scope 24", Bytes{0, 1, 32, 24, 192, 0, 2, 77}, "192.0.2.77/32/24", true},
    {"IPv4 /0: no address bytes", Bytes{0, 1, 0, 0}, "0.0.0.0/0/0", true},
    {"IPv4 /20: the last byte cut", Bytes{0, 1, 20, 0, 10, 1, 0xF0}, "10.1.240.0/20/0", true},
    {"IPv6 /56 scope 48", Bytes{0, 2, 56, 48, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0x12}, "2001:db8:0:1200::/56/48",
     true},
    {"shorter than 4", Bytes{0, 1, 24}, "client subnet option: 3 bytes, shorter than 4", false},
    {"unknown family", Bytes{0, 3, 0, 0}, "client subnet option: unknown family 3", false},
    {"source over 32", Bytes{0, 1, 33, 0, 1, 2, 3, 4, 5},
     "client subnet option: source prefix 33 over 32 for IPv4", false},
    {"scope over 128", Bytes{0, 2, 0, 129}, "client subnet option: scope prefix 129 over 128 for IPv6",
     false},
    {"address too long", Bytes{0, 1, 24, 0, 192, 0, 2, 77},
     "client subnet option: address of 4 bytes, source prefix 24 needs 3", false},
    {"address too short", Bytes{0, 1, 24, 0, 192, 0},
     "client subnet option: address of 2 bytes, source prefix 24 needs 3", false},
    {"bits past the prefix", Bytes{0, 1, 20, 0, 10, 1, 0xF8},
     "client subnet option: address bits set past the source prefix", false},
};

TEST(ClientSubnet, ParseTable) {
  for (const SubnetCase& c : kSubnetCases) {
    SCOPED_TRACE(c.title);
    auto cs = ClientSubnet::Parse(c.data);
    if (!c.ok) {
      // A fatal check, because the lines below read the error, which exists only when parsing
      // failed.
      ASSERT_FALSE(cs);
      EXPECT_EQ(cs.error().Message(), c.want);
      EXPECT_EQ(cs.error().Kind(), ErrorKind::Malformed);
      continue;
    }
    ASSERT_TRUE(cs) << cs.error().Message();
    EXPECT_EQ(cs->ToString(), c.want);
    // Written back, the option is the bytes it came from.
    uint8_t out[20];
    // The longest option is 4 fixed bytes and a 16-byte IPv6 address, so 20 bytes are enough for
    // each row.
    size_t n = cs->Write(out);
    EXPECT_EQ(Bytes(out, out + n), c.data);
  }
}

TEST(ClientSubnet, FromAddressCutsTheHostBits) {
  // A /24 keeps three address bytes, so 77 is gone from the text and the wire size is 4 + 3 = 7.
  auto v4 = ClientSubnet::FromAddress(Bytes{192, 0, 2, 77}, 24);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ToString(), "192.0.2.0/24/0");
  EXPECT_EQ(v4->WireSize(), 7u);

  // 61 bits are seven whole bytes and five bits of the eighth: 0xff becomes 0xf8, which makes the
  // fourth group eff8.
  auto v6 = ClientSubnet::FromAddress(
      Bytes{0x20, 0x01, 0x0d, 0xb8, 0xab, 0xcd, 0xef, 0xff, 1, 1, 1, 1, 1, 1, 1, 1}, 61, 0);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ToString(), "2001:db8:abcd:eff8::/61/0");

  // The address length picks the family, so 3 bytes fail before the prefix matters; the 4-byte
  // address further down fails on the IPv4 limit of 32.
  auto bad = ClientSubnet::FromAddress(Bytes{1, 2, 3}, 8);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "client subnet option: address of 3 bytes, want 4 or 16");
  bad = ClientSubnet::FromAddress(Bytes{1, 2, 3, 4}, 33);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "client subnet option: source prefix 33 over 32 for IPv4");
}

TEST(EdnsView, OptionsInOrderAndTheSubnet) {
  Bytes wire =
      msg({header(1, 0, 0, 1), question(name("a.example."), 1),
           opt(4096, 0x00008000,
               cat({option(10, Bytes(8, 0xAB)), option(8, Bytes{0, 1, 24, 0, 192, 0, 2}), option(12, {})}))});
  auto m = Message::Parse(span(wire));
  ASSERT_TRUE(m) << m.error().Message();
  auto edns = m->Edns();
  ASSERT_TRUE(edns);
  EXPECT_EQ(edns->PayloadSize(), 4096);
  EXPECT_EQ(edns->Version(), 0);
  EXPECT_TRUE(edns->DnssecOk());
  EXPECT_EQ(edns->Flags(), 0x8000);
  std::vector<std::pair<uint16_t, size_t>> seen;
  // Codes and sizes are collected in wire order, 10, 8, 12, which shows that the options are not
  // sorted by code.
  for (EdnsOption o : edns->Options()) seen.emplace_back(o.code, o.data.size());
  EXPECT_EQ(seen, (std::vector<std::pair<uint16_t, size_t>>{{10, 8}, {8, 7}, {12, 0}}));
  // Option 12 has no data and must still be found; presence does not depend on length.
  EXPECT_TRUE(edns->FindOption(12));
  EXPECT_FALSE(edns->FindOption(15));
  // The result has two levels: the outer one fails on a malformed option, the inner one is empty
  // when there is no such option.
  auto cs = edns->Subnet();
  ASSERT_TRUE(cs && *cs);
  EXPECT_EQ((*cs)->ToString(), "192.0.2.0/24/0");
}

TEST(EdnsView, NoOptNoSubnetBadSubnet) {
  Bytes plain = msg({header(1, 0, 0, 0), question(name("a.example."), 1)});
  auto m = Message::Parse(span(plain));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Edns());
  EXPECT_EQ(m->FullRcode(), 0);

  // The OPT TTL word 0x01020000 splits into extended rcode 1, version 2 and flags 0.
  Bytes noSubnet = msg({header(1, 0, 0, 1), question(name("a.example."), 1), opt(1232, 0x01020000)});
  m = Message::Parse(span(noSubnet));
  ASSERT_TRUE(m);
  auto cs = m->Edns()->Subnet();
  ASSERT_TRUE(cs);
  EXPECT_FALSE(*cs);
  EXPECT_EQ(m->Edns()->ExtendedRcode(), 1);
  EXPECT_EQ(m->Edns()->Version(), 2);

  // The data has the minimum 4 bytes, so the length check passes and family 9 is what gets
  // refused.
  Bytes badSubnet =
      msg({header(1, 0, 0, 1), question(name("a.example."), 1), opt(1232, 0, option(8, Bytes{0, 9, 0, 0}))});
  m = Message::Parse(span(badSubnet));
  ASSERT_TRUE(m);  // the message is fine; the option is the caller's to judge
  cs = m->Edns()->Subnet();
  ASSERT_FALSE(cs);
  EXPECT_EQ(cs.error().Message(), "client subnet option: unknown family 9");
}

}  // namespace
}  // namespace veilgate::dns::wire
