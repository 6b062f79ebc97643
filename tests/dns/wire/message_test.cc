/*
 * Exercises the message reader from the outside: helpers assemble wire bytes, Message::Parse
 * checks them, and the views it hands out are compared with the expected text and bytes. One large
 * table pins which malformed messages are refused and with what error, and the other tests cover
 * header flags, questions, sections and compressed RDATA. Where a writer counterpart exists the
 * result is encoded again, so reader and writer are held to the same bytes. Many cases use
 * hand-counted pointer offsets, so changing a name in front of a pointer changes what it points
 * to.
 */
#include "dns/wire/message.h"

#include <gtest/gtest.h>

#include "dns/wire/writer.h"
#include "wire_builder.h"

namespace veilgate::dns::wire {
namespace {

using namespace testing;  // the wire helpers

// The question at offset 12 that many cases start with: "a.example." A IN.
const Bytes kQ = question(name("a.example."), 1);

// A chain of questions, each name a pointer to the one before, the first the
// root: the last question needs `count - 1` jumps.
Bytes pointerChain(size_t count) {
  // The root question takes 5 bytes and each later one 6, so a chain of three has questions at 12,
  // 17 and 23 whose pointers are 12 and 17. A count of 65 needs 64 jumps and is accepted; 66 needs
  // one more and fails at its last question.
  Bytes out = cat({header(static_cast<uint16_t>(count), 0, 0, 0), question(name("."), 1)});
  uint16_t prev = 12;
  for (size_t i = 1; i < count; ++i) {
    // The offset is taken before the question is appended, since it is where that question will
    // start and what the next one must point to.
    uint16_t here = static_cast<uint16_t>(out.size());
    out = cat({out, question(ptr(prev), 1)});
    prev = here;
  }
  return out;
}

// One message and its expected outcome. NeedMore is expected where the bytes simply end too early;
// a record whose own length is too small for its fields is Malformed, because more input would not
// change it.
struct WireCase {
  const char* title;
  Bytes wire;
  std::string error;  // empty: accepted
  // Not looked at when the message is accepted.
  ErrorKind kind = ErrorKind::Malformed;
};

// A pointer must lead to before the start of the name part being read, not merely before itself:
// in "pointer loop" it sits at 14 and leads to 12, but the name began at 12, so it is refused.
// Name length counts length bytes and the final zero: 3 * 64 + 62 + 1 = 255 passes, one byte more
// fails. kQ fills offsets 12 to 26, so a record after it starts at 27 and its RDATA at 39 when the
// owner is a pointer; ptr(43) in the MX case, itself at 41, thus points forward.
const WireCase kCases[] = {
    {"truncated header", Bytes(11, 0), "dns message: 11 bytes, shorter than the 12-byte header",
     ErrorKind::NeedMore},
    {"header only", header(0, 0, 0, 0), ""},
    {"pointer to itself", msg({header(1, 0, 0, 0), ptr(12), u16(1), u16(1)}),
     "dns message: question 1: name: compression pointer does not point backwards"},
    {"pointer loop", msg({header(1, 0, 0, 0), labels("a"), ptr(12), u16(1), u16(1)}),
     "dns message: question 1: name: compression pointer does not point backwards"},
    {"pointer forward", msg({header(2, 0, 0, 0), question(ptr(18), 1), question(name("a."), 1)}),
     "dns message: question 1: name: compression pointer does not point backwards"},
    {"pointer past end", msg({header(1, 0, 0, 0), ptr(0x3000), u16(1), u16(1)}),
     "dns message: question 1: name: compression pointer past the end of the message"},
    {"pointer into header", msg({header(1, 0, 0, 0), ptr(4), u16(1), u16(1)}),
     "dns message: question 1: name: compression pointer into the header"},
    {"label 64", msg({header(1, 0, 0, 0), question(cat({label(64), u8(0)}), 1)}),
     "dns message: question 1: name: label longer than 63 bytes or of an unknown type"},
    {"label type 10", msg({header(1, 0, 0, 0), question(cat({u8(0x80), u8(0)}), 1)}),
     "dns message: question 1: name: label longer than 63 bytes or of an unknown type"},
    {"name 255",
     msg({header(1, 0, 0, 0), question(cat({label(63), label(63), label(63), label(61), u8(0)}), 1)}), ""},
    {"name 256",
     msg({header(1, 0, 0, 0), question(cat({label(63), label(63), label(63), label(62), u8(0)}), 1)}),
     "dns message: question 1: name: name longer than 255 bytes"},
    // 64 + (64 + 64 + 62 + 1) = 255 through a pointer: fine; one more label is not.
    {"name 255 through a pointer",
     msg({header(1, 1, 0, 0), question(cat({label(63), label(63), label(61), u8(0)}), 1),
          rr(cat({label(63, 'x'), ptr(12)}), 1, 1, 60, u32(0x7F000001))}),
     ""},
    {"name 256 through a pointer",
     msg({header(1, 1, 0, 0), question(cat({label(63), label(63), label(61), u8(0)}), 1),
          rr(cat({label(63, 'x'), label(0 + 1, 'y'), ptr(12)}), 1, 1, 60, u32(0x7F000001))}),
     "dns message: answer 1: owner name: name longer than 255 bytes"},
    {"pointer chain of 64", pointerChain(65), ""},
    {"pointer chain of 65", pointerChain(66),
     "dns message: question 66: name: too many compression pointers"},
    {"two questions", msg({header(2, 0, 0, 0), kQ, question(name("b.example."), 28)}), ""},
    {"truncated question", msg({header(1, 0, 0, 0), name("a."), u16(1)}),
     "dns message: question 1: question runs past the end of the message", ErrorKind::NeedMore},
    {"missing question", msg({header(2, 0, 0, 0), kQ}),
     "dns message: question 2: name: name runs past the end of the message", ErrorKind::NeedMore},
    {"name without its end", msg({header(1, 0, 0, 0), labels("a.example")}),
     "dns message: question 1: name: name runs past the end of the message", ErrorKind::NeedMore},
    {"truncated record", msg({header(1, 1, 0, 0), kQ, ptr(12), u16(1), u16(1), u32(60)}),
     "dns message: answer 1: record runs past the end of the message", ErrorKind::NeedMore},
    {"rdata past end", msg({header(1, 1, 0, 0), kQ, ptr(12), u16(1), u16(1), u32(60), u16(4), u16(0)}),
     "dns message: answer 1: rdata runs past the end of the message", ErrorKind::NeedMore},
    {"missing record", msg({header(1, 2, 0, 0), kQ, rr(ptr(12), 1, 1, 60, u32(1))}),
     "dns message: answer 2: owner name: name runs past the end of the message", ErrorKind::NeedMore},
    {"trailing bytes", msg({header(1, 0, 0, 0), kQ, u16(0)}),
     "dns message: 2 trailing bytes after the last record"},
    {"authority owner past end", msg({header(1, 0, 1, 0), kQ, rr(ptr(200), 2, 1, 60, name("ns."))}),
     "dns message: authority 1: owner name: compression pointer past the end of the message"},
    {"A rdata of 3 bytes", msg({header(1, 1, 0, 0), kQ, rr(ptr(12), 1, 1, 60, Bytes{1, 2, 3})}),
     "dns message: answer 1: A rdata: rdata too short for its type"},
    {"A rdata of 5 bytes", msg({header(1, 1, 0, 0), kQ, rr(ptr(12), 1, 1, 60, Bytes{1, 2, 3, 4, 5})}),
     "dns message: answer 1: A rdata: rdata longer than its fields"},
    {"empty rdata (an update's delete)", msg({header(1, 1, 0, 0), kQ, rr(ptr(12), 1, 255, 0, {})}), ""},
    {"CNAME target past its rdata",
     msg({header(1, 2, 0, 0), kQ, rr(ptr(12), 5, 1, 60, labels("abc")), rr(ptr(12), 1, 1, 60, u32(1))}),
     "dns message: answer 1: CNAME rdata: name runs past the end of the rdata"},
    {"MX exchange pointing forward",
     msg({header(1, 1, 0, 0), kQ, rr(ptr(12), 15, 1, 60, cat({u16(10), ptr(43)})), name("mx.")}),
     "dns message: answer 1: MX rdata: compression pointer does not point backwards"},
    {"SOA without its numbers",
     msg({header(1, 0, 1, 0), kQ,
          rr(ptr(14), 6, 1, 60, cat({labels("ns"), ptr(14), ptr(14), Bytes(19, 0)}))}),
     "dns message: authority 1: SOA rdata: rdata too short for its type"},
    {"NAPTR string past its rdata",
     msg({header(1, 1, 0, 0), kQ, rr(ptr(12), 35, 1, 60, cat({u16(1), u16(2), u8(9), raw("ab")}))}),
     "dns message: answer 1: NAPTR rdata: rdata too short for its type"},
    {"unknown type kept whole", msg({header(1, 1, 0, 0), kQ, rr(ptr(12), 65280, 1, 60, Bytes{0xC0, 0xFF})}),
     ""},
    {"OPT in the answer section", msg({header(1, 1, 0, 0), kQ, opt(1232, 0)}),
     "dns message: answer 1: OPT record outside the additional section"},
    {"two OPT records", msg({header(1, 0, 0, 2), kQ, opt(1232, 0), opt(512, 0)}),
     "dns message: additional 2: second OPT record"},
    {"OPT owner not the root", msg({header(1, 0, 0, 1), kQ, rr(ptr(12), 41, 1232, 0, {})}),
     "dns message: additional 1: OPT record owner is not the root name"},
    {"OPT option past its record", msg({header(1, 0, 0, 1), kQ, opt(1232, 0, cat({u16(8), u16(5), u8(1)}))}),
     "dns message: additional 1: EDNS option runs past the end of the OPT record"},
    {"OPT with an option", msg({header(1, 0, 0, 1), kQ, opt(1232, 0, option(10, Bytes(8, 7)))}), ""},
};

TEST(MessageParse, Table) {
  for (const WireCase& c : kCases) {
    SCOPED_TRACE(c.title);
    auto m = Message::Parse(span(c.wire));
    if (c.error.empty()) {
      // The error text is evaluated only when the check fails, so reading it here does not touch a
      // successful result.
      EXPECT_TRUE(m) << m.error().Message();
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
    EXPECT_EQ(m.error().Kind(), c.kind);
  }
}

TEST(MessageParse, RefusesOverlongInput) {
  // One byte over the limit and all zeros. The first 12 bytes alone would be a valid empty
  // message, so the error must come from the length and not from the content.
  Bytes big(kMaxMessageSize + 1, 0);
  auto m = Message::Parse(span(big));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "dns message: 65536 bytes, longer than 65535");
}

TEST(MessageParse, TrailingBytesWhenAllowed) {
  // The three extra bytes come from a u16 and a u8. By default this is refused, as the table
  // shows; with the option the caller learns the count and Size() leaves them out.
  Bytes wire = msg({header(1, 0, 0, 0), kQ, u16(0), u8(1)});
  auto m = Message::Parse(span(wire), {.allowTrailingBytes = true});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->TrailingBytes(), 3u);
  EXPECT_EQ(m->Size(), wire.size() - 3);
}

struct FlagCase {
  uint16_t flags;
  Header want;
};

TEST(MessageParse, HeaderFlags) {
  // Each bit is set alone first, so a field read from the wrong position shows up as another
  // field. The opcode has bits 11 to 14: 0x2000 >> 11 is 4, and 0x7800 gives 15. The last row
  // mixes them: 0x8583 is qr, aa, rd, ra and rcode 3.
  const FlagCase cases[] = {
      {0x0000, {}},
      {0x8000, {.qr = true}},
      {0x7800, {.opcode = 15}},
      {0x2000, {.opcode = 4}},
      {0x0400, {.aa = true}},
      {0x0200, {.tc = true}},
      {0x0100, {.rd = true}},
      {0x0080, {.ra = true}},
      {0x0040, {.z = true}},
      {0x0020, {.ad = true}},
      {0x0010, {.cd = true}},
      {0x000F, {.rcode = 15}},
      {0x8583, {.qr = true, .aa = true, .rd = true, .ra = true, .rcode = 3}},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.flags);
    Bytes wire = header(0, 0, 0, 0, 0xBEEF, c.flags);
    auto m = Message::Parse(span(wire));
    ASSERT_TRUE(m);
    Header want = c.want;
    // Every row uses the same id, so it is filled in here and the rows list just what their flags
    // change.
    want.id = 0xBEEF;
    EXPECT_EQ(m->Head(), want);
    uint8_t back[12];
    // Encoding must return the same 12 bytes. The buffer starts uninitialized, so the comparison
    // also needs the four counts to be written, as zeros.
    EncodeHeader(want, back);
    EXPECT_EQ(Bytes(back, back + 12), wire);
  }
}

TEST(MessageParse, QuestionsKeepCaseAndOrder) {
  // "WwW" covers offsets 12 to 15, so ptr(16) adds "ShOp.Example." to the second name. Its class
  // is 3, which shows that the class is read and not assumed to be IN.
  Bytes wire = msg({header(2, 0, 0, 0), question(name("WwW.ShOp.Example."), 1),
                    question(cat({labels("MaIl"), ptr(16)}), 15, 3)});
  auto m = Message::Parse(span(wire));
  ASSERT_TRUE(m) << m.error().Message();
  std::vector<std::string> seen;
  for (QuestionView q : m->Questions())
    seen.push_back(q.name.ToText() + " " + std::to_string(q.type) + " " + std::to_string(q.klass));
  EXPECT_EQ(seen, (std::vector<std::string>{"WwW.ShOp.Example. 1 1", "MaIl.ShOp.Example. 15 3"}));
  EXPECT_EQ(m->FirstQuestion()->name.ToText(), "WwW.ShOp.Example.");
  EXPECT_EQ(m->Questions().size(), 2u);
}

TEST(MessageParse, SectionsAndRecords) {
  // The pointers reach into RDATA as well as into the question. The question ends at 34, the CNAME
  // record has its RDATA at 46, which makes ptr(46) "Web.Shop.Example."; the A record fills 52 to
  // 67, and the NS record that follows has its RDATA at 80, which makes ptr(80)
  // "ns1.Shop.Example.".
  Bytes wire = msg({header(1, 2, 1, 2, 7, 0x8180), question(name("WwW.Shop.Example."), 1),
                    rr(ptr(12), 5, 1, 300, cat({labels("Web"), ptr(16)})),
                    rr(ptr(46), 1, 1, 299, Bytes{192, 0, 2, 10}),
                    rr(ptr(16), 2, 1, 3600, cat({labels("ns1"), ptr(16)})),
                    rr(ptr(80), 1, 1, 3600, Bytes{192, 0, 2, 53}), opt(1232, 0x01008000)});
  auto m = Message::Parse(span(wire));
  ASSERT_TRUE(m) << m.error().Message();

  std::vector<std::string> lines;
  for (Section s : {Section::Answer, Section::Authority, Section::Additional})
    for (const RecordView& r : m->Records(s))
      lines.push_back(std::string(SectionName(r.Section())) + " " + r.Owner().ToText() + " " +
                      std::to_string(r.Type()) + " " + std::to_string(r.Ttl()) + " " +
                      std::to_string(r.RdataWireSize()));
  // The last number is the RDATA size with names expanded: the CNAME target takes 6 bytes in the
  // message but 4 + 5 + 8 + 1 = 18 when whole. For the OPT record the TTL is the raw word
  // 0x01008000, printed as 16809984.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "answer WwW.Shop.Example. 5 300 18",
                       "answer Web.Shop.Example. 1 299 4",
                       "authority Shop.Example. 2 3600 18",
                       "additional ns1.Shop.Example. 1 3600 4",
                       "additional . 41 16809984 0",
                   }));
  auto cname = *m->Answers().begin();
  EXPECT_EQ(cname.RdataName()->ToText(), "Web.Shop.Example.");
  // A CNAME holds one name, so index 1 gives nothing; the RDATA test below relies on this to end
  // its loop.
  EXPECT_FALSE(cname.RdataName(1));
  auto edns = m->Edns();
  ASSERT_TRUE(edns);
  EXPECT_EQ(edns->PayloadSize(), 1232);
  EXPECT_EQ(edns->ExtendedRcode(), 1);
  EXPECT_EQ(edns->Version(), 0);
  EXPECT_TRUE(edns->DnssecOk());
  // The extended rcode supplies the upper bits and the header the lower four: (1 << 4) | 0 = 16.
  EXPECT_EQ(m->FullRcode(), 16);  // BADVERS: extended 1, header 0
}

// Records whose RDATA names arrive compressed, and the same RDATA uncompressed.
struct RdataCase {
  const char* title;
  uint16_t type;
  Bytes compressed;  // RDATA in a message whose question name sits at 12
  Bytes uncompressed;
  // The names inside the RDATA in the order they appear; empty for a type whose data is not
  // searched for names, such as TXT.
  std::vector<std::string> names;
};

// The question name is "Shop.Example." at offset 12.
const RdataCase kRdataCases[] = {
    {"CNAME", 5, cat({labels("Web"), ptr(12)}), name("Web.Shop.Example."), {"Web.Shop.Example."}},
    {"NS", 2, ptr(12), name("Shop.Example."), {"Shop.Example."}},
    {"PTR", 12, cat({labels("x.Y"), ptr(17)}), name("x.Y.Example."), {"x.Y.Example."}},
    {"MX",
     15,
     cat({u16(10), labels("Mail"), ptr(12)}),
     cat({u16(10), name("Mail.Shop.Example.")}),
     {"Mail.Shop.Example."}},
    {"SOA",
     6,
     cat({labels("ns1"), ptr(12), labels("HostMaster"), ptr(12), u32(2024010101), u32(7200), u32(3600),
          u32(1209600), u32(300)}),
     cat({name("ns1.Shop.Example."), name("HostMaster.Shop.Example."), u32(2024010101), u32(7200), u32(3600),
          u32(1209600), u32(300)}),
     {"ns1.Shop.Example.", "HostMaster.Shop.Example."}},
    {"MINFO",
     14,
     cat({ptr(12), ptr(17)}),
     cat({name("Shop.Example."), name("Example.")}),
     {"Shop.Example.", "Example."}},
    {"RP",
     17,
     cat({labels("me"), ptr(12), name(".")}),
     cat({name("me.Shop.Example."), name(".")}),
     {"me.Shop.Example.", "."}},
    {"AFSDB", 18, cat({u16(1), ptr(12)}), cat({u16(1), name("Shop.Example.")}), {"Shop.Example."}},
    {"SRV",
     33,
     cat({u16(0), u16(5), u16(5060), labels("Sip"), ptr(12)}),
     cat({u16(0), u16(5), u16(5060), name("Sip.Shop.Example.")}),
     {"Sip.Shop.Example."}},
    {"NAPTR",
     35,
     cat({u16(100), u16(10), u8(1), raw("S"), u8(7), raw("SIP+D2U"), u8(0), labels("_sip._udp"), ptr(12)}),
     cat({u16(100), u16(10), u8(1), raw("S"), u8(7), raw("SIP+D2U"), u8(0), name("_sip._udp.Shop.Example.")}),
     {"_sip._udp.Shop.Example."}},
    {"PX",
     26,
     cat({u16(5), ptr(12), labels("x400"), ptr(12)}),
     cat({u16(5), name("Shop.Example."), name("x400.Shop.Example.")}),
     {"Shop.Example.", "x400.Shop.Example."}},
    {"SIG",
     24,
     cat({Bytes(18, 1), ptr(12), Bytes{9, 9, 9}}),
     cat({Bytes(18, 1), name("Shop.Example."), Bytes{9, 9, 9}}),
     {"Shop.Example."}},
    {"TXT stays bytes", 16, cat({u8(5), raw("hello")}), cat({u8(5), raw("hello")}), {}},
};

TEST(MessageParse, CompressedRdataRepackedUncompressed) {
  for (const RdataCase& c : kRdataCases) {
    SCOPED_TRACE(c.title);
    // The question puts "Shop.Example." at offset 12 and "Example." at 17, the two places the
    // compressed RDATA points to.
    Bytes wire = msg({header(1, 1, 0, 0, 1, 0x8000), question(name("Shop.Example."), c.type),
                      rr(ptr(12), c.type, 1, 300, c.compressed)});
    auto m = Message::Parse(span(wire));
    ASSERT_TRUE(m) << m.error().Message();
    const RecordView& r = *m->Answers().begin();
    // The size is that of the expanded form. For MX the message holds 2 + 5 + 2 = 9 bytes, while 2
    // + 19 = 21 are expected here.
    EXPECT_EQ(r.RdataWireSize(), c.uncompressed.size());
    EXPECT_EQ(r.RdataCopy(), c.uncompressed);
    std::vector<std::string> names;
    // Runs until an index has no name, so a surplus name makes the list too long and a missed one
    // too short.
    for (size_t i = 0; r.RdataName(i); ++i) names.push_back(r.RdataName(i)->ToText());
    EXPECT_EQ(names, c.names);

    // Written out alone, the record carries its names whole.
    uint8_t out[512];
    // The new message has no question, so offset 12 now holds the record's owner. Old pointers
    // copied over as raw bytes could lead somewhere else; the names must be resolved through the
    // first message while writing.
    Writer w(out, m->Head());
    ASSERT_TRUE(w.AddRecord(Section::Answer, r));
    auto packed = Message::Parse(w.Finish());
    ASSERT_TRUE(packed) << packed.error().Message();
    const RecordView& back = *packed->Answers().begin();
    EXPECT_EQ(back.Owner().ToText(), "Shop.Example.");
    // RawRdata gives the bytes as they lie in the new message, so equality here proves that no
    // pointer was written, which RdataCopy would have hidden.
    EXPECT_EQ(Bytes(back.RawRdata().begin(), back.RawRdata().end()), c.uncompressed);
  }
}

TEST(MessageParse, CopyRdataNeedsRoom) {
  Bytes wire = msg({header(1, 1, 0, 0), question(name("Shop.Example."), 5),
                    rr(ptr(12), 5, 1, 300, cat({labels("Web"), ptr(12)}))});
  auto m = Message::Parse(span(wire));
  ASSERT_TRUE(m);
  // The compressed target takes 6 bytes and would fit into 10, but the copy needs the full 18. The
  // small buffer must be refused, and the exact one filled to its last byte.
  uint8_t small[10], exact[18];
  EXPECT_FALSE(m->Answers().begin()->CopyRdataTo(small));
  EXPECT_EQ(m->Answers().begin()->CopyRdataTo(exact), 18u);
  EXPECT_EQ(Bytes(exact, exact + 18), name("Web.Shop.Example."));
}

}  // namespace
}  // namespace veilgate::dns::wire
