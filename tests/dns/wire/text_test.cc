/*
 * Checks the presentation text of record types, classes, RDATA and whole records. The number and
 * mnemonic tables are tested in both directions first, then RdataToText on standalone RDATA, and
 * last RecordToText on records parsed out of a message. RDATA that does not fit its type must give
 * an error rather than partial text.
 */
#include "dns/wire/text.h"

#include <gtest/gtest.h>

#include "wire_builder.h"

namespace veilgate::dns::wire {
namespace {

using namespace testing;  // the wire helpers

// The two lookups differ only for a type without a mnemonic: TypeToString falls back to TYPE and
// the number, while TypeMnemonic returns an empty string so a caller can tell.
TEST(TypeText, Mnemonics) {
  struct {
    uint16_t type;
    const char* text;
    const char* mnemonic;
  } cases[] = {
      {1, "A", "A"},        {28, "AAAA", "AAAA"},   {5, "CNAME", "CNAME"}, {39, "DNAME", "DNAME"},
      {64, "SVCB", "SVCB"}, {65, "HTTPS", "HTTPS"}, {255, "ANY", "ANY"},   {65280, "TYPE65280", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(TypeToString(c.type), c.text);
    EXPECT_EQ(TypeMnemonic(c.type), c.mnemonic);
  }
}

// Parsing ignores case and takes the numeric form even for a type that has a mnemonic, as TYPE65
// does with HTTPS.
TEST(TypeText, FromString) {
  EXPECT_EQ(TypeFromString("aaaa"), 28);
  EXPECT_EQ(TypeFromString("MX"), 15);
  EXPECT_EQ(TypeFromString("TYPE65"), 65);
  auto bad = TypeFromString("NOPE");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown record type \"NOPE\"");
  EXPECT_FALSE(TypeFromString(""));
}

TEST(ClassText, BothWays) {
  EXPECT_EQ(ClassToString(1), "IN");
  EXPECT_EQ(ClassToString(3), "CH");
  EXPECT_EQ(ClassToString(42), "CLASS42");
  EXPECT_EQ(ClassFromString("in"), 1);
  auto bad = ClassFromString("XX");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown record class \"XX\"");
}

// Names keep their case, each TXT string is quoted on its own with inner quotes escaped, and an
// unknown type prints as \#, the byte count and hex.
TEST(RdataText, Table) {
  struct {
    const char* title;
    uint16_t type;
    Bytes rdata;
    const char* text;
  } cases[] = {
      {"A", 1, Bytes{192, 0, 2, 1}, "192.0.2.1"},
      {"AAAA", 28, Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {"MX", 15, cat({u16(10), name("Mail.Example.")}), "10 Mail.Example."},
      {"CNAME keeps case", 5, name("Web.Shop.Example."), "Web.Shop.Example."},
      {"TXT", 16, cat({u8(11), raw("hello world"), u8(3), raw("x\"y")}), "\"hello world\" \"x\\\"y\""},
      {"SOA", 6,
       cat({name("ns1.example."), name("hostmaster.example."), u32(2024010101), u32(7200), u32(3600),
            u32(1209600), u32(300)}),
       "ns1.example. hostmaster.example. 2024010101 7200 3600 1209600 300"},
      {"unknown type", 65280, Bytes{0xAB, 0xCD}, "\\# 2 ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto t = RdataToText(c.type, c.rdata);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(*t, c.text);
  }
}

TEST(RdataText, BrokenRdataIsAnError) {
  // An address needs four bytes. Only the start of the message is compared, so the detail after
  // the colon may change freely.
  auto t = RdataToText(kTypeA, Bytes{1, 2, 3});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("cannot present A rdata: ")) << t.error().Message();
}

TEST(RdataText, LongRdataGrowsTheBuffer) {
  Bytes txt;
  for (int i = 0; i < 20; ++i) txt = cat({txt, u8(200), Bytes(200, 'z')});
  auto t = RdataToText(kTypeTXT, txt);
  ASSERT_TRUE(t) << t.error().Message();
  // Each string prints as 200 characters, two quotes and a separating space, 203 in all; the last
  // has no space after it, giving 4059.
  EXPECT_EQ(t->size(), 20u * 203 - 1);
}

TEST(RecordText, FromAParsedMessageWithCompressedRdata) {
  // Offset 12 is the question name just after the header, and 16 skips its 4-byte WwW label. The
  // question ends at 34 and the first record's pointer and fixed fields take 12 bytes, so its
  // RDATA starts at 46. The second owner therefore follows two pointers: to Web at 46, then to
  // Shop.Example. at 16.
  Bytes wire = msg({header(1, 2, 0, 0, 1, 0x8180), question(name("WwW.Shop.Example."), 1),
                    rr(ptr(12), 5, 1, 300, cat({labels("Web"), ptr(16)})),
                    rr(ptr(46), 1, 1, 300, Bytes{192, 0, 2, 10})});
  auto m = Message::Parse(span(wire));
  ASSERT_TRUE(m) << m.error().Message();
  std::vector<std::string> lines;
  for (const RecordView& r : m->Answers()) lines.push_back(*RecordToText(r));
  EXPECT_EQ(lines, (std::vector<std::string>{"WwW.Shop.Example. 300 IN CNAME Web.Shop.Example.",
                                             "Web.Shop.Example. 300 IN A 192.0.2.10"}));
  EXPECT_EQ(*RdataToText(*m->Answers().begin()), "Web.Shop.Example.");
  // An owned copy must print the same as the view it came from, with the compressed target written
  // out.
  EXPECT_EQ(*RecordToText(Record::From(*m->Answers().begin())),
            "WwW.Shop.Example. 300 IN CNAME Web.Shop.Example.");
}

}  // namespace
}  // namespace veilgate::dns::wire
