/*
 * Checks that messages are written byte for byte as expected, by one-call queries, by replies
 * started from a parsed query, and by the Writer directly. A Writer fills a buffer the caller
 * supplies: the question goes first, then records in section order, and Finish returns the
 * finished message with its header. Records are added whole or built between BeginRecord and
 * CommitRecord, and a failed or abandoned one must leave no bytes and no count behind. Running out
 * of room is reported as NeedMore, apart from errors in the input or in the order of calls.
 */
#include "dns/wire/writer.h"

#include <gtest/gtest.h>

#include <array>

#include "wire_builder.h"

namespace veilgate::dns::wire {
namespace {

using namespace testing;  // the wire helpers

// std::span has no equality operator, so written bytes are copied into a vector to be compared.
Bytes bytesOf(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Rows that leave fields out also pin the defaults: type A, class IN, RD set, and no OPT record
// while ednsPayload is 0. DO is the 0x8000 bit of the OPT's TTL field. The subnet option carries
// only the address bytes its prefix needs, so a /24 sends three.
TEST(BuildQuery, WritesTheExpectedBytes) {
  struct {
    const char* title;
    QueryParams params;
    Bytes want;
  } cases[] = {
      {"plain",
       {.id = 0xABCD, .name = "ShOp.Example", .type = kTypeAAAA},
       msg({header(1, 0, 0, 0, 0xABCD, 0x0100), question(name("ShOp.Example."), 28)})},
      {"no recursion, class CH",
       {.id = 1, .name = "version.bind.", .type = kTypeTXT, .klass = kClassCH, .rd = false},
       msg({header(1, 0, 0, 0, 1, 0x0000), question(name("version.bind."), 16, 3)})},
      {"EDNS 1300",
       {.id = 2, .name = "a.example.", .ednsPayload = 1300},
       msg({header(1, 0, 0, 1, 2, 0x0100), question(name("a.example."), 1), opt(1300, 0)})},
      {"EDNS with DO and a client subnet",
       {.id = 3,
        .name = "a.example.",
        .ednsPayload = 1232,
        .dnssecOk = true,
        .subnet = ClientSubnet{kFamilyIPv4, 24, 0, {192, 0, 2}}},
       msg({header(1, 0, 0, 1, 3, 0x0100), question(name("a.example."), 1),
            opt(1232, 0x8000, option(8, Bytes{0, 1, 24, 0, 192, 0, 2}))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::array<uint8_t, 512> buf;
    auto n = BuildQuery(buf, c.params);
    ASSERT_TRUE(n) << n.error().Message();
    // Only the first *n bytes were written; the rest of the array is uninitialised and must stay
    // out of the comparison.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), c.want);
  }
}

TEST(BuildQuery, Errors) {
  std::array<uint8_t, 512> buf;
  auto bad = BuildQuery(buf, {.name = "a..b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid name \"a..b\": empty label");

  // A client subnet travels inside the OPT record, and a payload size left at 0 means there is
  // none to hold it.
  auto noEdns = BuildQuery(buf, {.name = "a.", .subnet = ClientSubnet{}});
  ASSERT_FALSE(noEdns);
  EXPECT_EQ(noEdns.error().Message(), "dns query: a client subnet needs EDNS (a payload size above 0)");

  // The query needs 12 + 14 + 4 = 30 bytes, so 20 hold the header but not the question. NeedMore
  // tells the caller that a larger buffer would help.
  std::array<uint8_t, 20> small;
  auto full = BuildQuery(small, {.name = "shop.example."});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "message full");
  EXPECT_EQ(full.error().Kind(), ErrorKind::NeedMore);
}

struct ReplyCase {
  const char* title;
  Bytes query;
  Bytes want;  // the reply StartReply + Finish writes
};

// The reply keeps the ID, the opcode and the first question, and sets QR. RD and CD are copied for
// opcode 0 alone: 0x07F0 becomes 0x8110 (QR, RD, CD), while NOTIFY 0x2100 becomes 0xA000 and
// UPDATE 0x2810 becomes 0xA800. The query's OPT is not echoed, so a caller that wants EDNS in the
// reply adds its own.
TEST(StartReply, CopiesWhatARepliesKeeps) {
  const Bytes q1 = question(name("WwW.Shop.Example."), 1);
  const ReplyCase cases[] = {
      {"query with every flag set: RD and CD stay",
       msg({header(1, 0, 0, 0, 0x0102, 0x07F0 | 0x0100), q1}),  // AA TC RD RA Z AD CD
       msg({header(1, 0, 0, 0, 0x0102, 0x8110), q1})},
      {"plain query with RD", msg({header(1, 0, 0, 0, 7, 0x0100), q1}),
       msg({header(1, 0, 0, 0, 7, 0x8100), q1})},
      {"NOTIFY keeps its opcode, not RD", msg({header(1, 0, 0, 0, 9, 0x2100), q1}),
       msg({header(1, 0, 0, 0, 9, 0xA000), q1})},
      {"UPDATE", msg({header(1, 0, 0, 0, 9, 0x2810), q1}), msg({header(1, 0, 0, 0, 9, 0xA800), q1})},
      {"no question", msg({header(0, 0, 0, 0, 5, 0x0100)}), msg({header(0, 0, 0, 0, 5, 0x8100)})},
      {"two questions: the first only",
       msg({header(2, 0, 0, 0, 5, 0x0100), q1, question(name("b.example."), 28)}),
       msg({header(1, 0, 0, 0, 5, 0x8100), q1})},
      {"rcode and EDNS dropped",
       msg({header(1, 0, 0, 1, 5, 0x0103), q1, opt(4096, 0x8000, option(8, Bytes{0, 1, 0, 0}))}),
       msg({header(1, 0, 0, 0, 5, 0x8100), q1})},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.title);
    auto query = Message::Parse(span(c.query));
    ASSERT_TRUE(query) << query.error().Message();
    std::array<uint8_t, 512> buf;
    auto w = StartReply(buf, *query);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(bytesOf(w->Finish()), c.want);
  }
}

TEST(StartReply, OverwritesTheQueryInPlace) {
  Bytes buf = msg({header(1, 0, 0, 1, 0x4242, 0x0100), question(name("ShOp.Example."), 1), opt(1232, 0)});
  // Resizing comes before parsing because it may move the storage that the parsed query points
  // into.
  buf.resize(512);
  // The lengths are the header, the 18-byte question and the 11-byte OPT, which leaves out the
  // zero padding behind them.
  auto query = Message::Parse(std::span<const uint8_t>(buf.data(), 12 + 18 + 11), {});
  ASSERT_TRUE(query) << query.error().Message();
  auto w = StartReply(buf, *query);
  ASSERT_TRUE(w);
  auto owner = query->FirstQuestion()->name;  // still valid: the question is rewritten where it stood
  // The answer lands at offset 30, where the query's OPT stood, so anything needed from that OPT
  // has to be read before the first record is added.
  ASSERT_TRUE(w->AddRecord(Section::Answer, owner, kTypeA, kClassIN, 3600, Bytes{203, 0, 113, 7}));
  auto reply = Message::Parse(w->Finish());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(bytesOf(reply->Wire()),
            msg({header(1, 1, 0, 0, 0x4242, 0x8100), question(name("ShOp.Example."), 1),
                 rr(name("ShOp.Example."), 1, 1, 3600, Bytes{203, 0, 113, 7})}));
}

TEST(Writer, FullRollsBackTheRecordAndKeepsTheMessage) {
  const Bytes q = question(name("a.example."), 1);
  const Bytes a = rr(name("a.example."), 1, 1, 60, Bytes{192, 0, 2, 1});
  // Room for the header, the question and two answers, and a byte more.
  std::vector<uint8_t> buf(12 + q.size() + 2 * a.size() + 1);
  Writer w(buf, Header{.id = 1, .qr = true});
  ASSERT_TRUE(w.AddQuestion("a.example.", kTypeA));
  auto owner = *NameBuffer::FromText("a.example.");
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(w.AddRecord(Section::Answer, owner.View(), kTypeA, kClassIN, 60, Bytes{192, 0, 2, 1}));
  size_t before = w.Size();
  // The question is 15 bytes and each answer 25, so 12 + 15 + 50 = 77 of the 78 bytes are used.
  // The third record starts with one byte free, and whatever part of it was written must be
  // undone.
  auto third = w.AddRecord(Section::Answer, owner.View(), kTypeA, kClassIN, 60, Bytes{192, 0, 2, 1});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "message full");
  EXPECT_EQ(third.error().Kind(), ErrorKind::NeedMore);
  // Full stays set although the size is back to what it was, so a caller can check once after
  // adding many records.
  EXPECT_TRUE(w.Full());
  EXPECT_EQ(w.Size(), before);
  // The header can still be changed after the records are in: TC set here shows up in the finished
  // flags, 0x8200.
  w.Head().tc = true;
  EXPECT_EQ(bytesOf(w.Finish()), msg({header(1, 2, 0, 0, 1, 0x8200), q, a, a}));
}

// A checkpoint undoes several records at once, even across sections. The counts must go back with
// the bytes, or the header would announce two answers and one additional record where a single
// answer remains.
TEST(Writer, CheckpointRollsBackAGroup) {
  std::array<uint8_t, 512> buf;
  Writer w(buf);
  ASSERT_TRUE(w.AddQuestion("a.example.", kTypeA));
  auto owner = *NameBuffer::FromText("a.example.");
  auto mark = w.Checkpoint();
  ASSERT_TRUE(w.AddRecord(Section::Answer, owner.View(), kTypeA, kClassIN, 60, Bytes{1, 2, 3, 4}));
  ASSERT_TRUE(w.AddRecord(Section::Additional, owner.View(), kTypeA, kClassIN, 60, Bytes{1, 2, 3, 4}));
  w.Rollback(mark);
  // The section order starts over too: answers may follow again.
  ASSERT_TRUE(w.AddRecord(Section::Answer, owner.View(), kTypeA, kClassIN, 60, Bytes{5, 6, 7, 8}));
  EXPECT_EQ(bytesOf(w.Finish()), msg({header(1, 1, 0, 0, 0, 0), question(name("a.example."), 1),
                                      rr(name("a.example."), 1, 1, 60, Bytes{5, 6, 7, 8})}));
}

// AddOpt writes to the additional section, which closes the earlier ones. These refusals are about
// call order, not space, so Full must stay false.
TEST(Writer, RefusesOutOfOrderSections) {
  std::array<uint8_t, 512> buf;
  Writer w(buf);
  NameView root;
  ASSERT_TRUE(w.AddOpt({}));
  auto late = w.AddRecord(Section::Answer, root, kTypeA, kClassIN, 0, Bytes{1, 2, 3, 4});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "dns writer: answer section after the additional section");
  auto q = w.AddQuestion(root, kTypeA);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "dns writer: question section after the additional section");
  // Both rules are broken here, and the error names the question section rather than the order, so
  // that check has to come first.
  auto inQuestion = w.AddRecord(Section::Question, root, kTypeA, kClassIN, 0, {});
  ASSERT_FALSE(inQuestion);
  EXPECT_EQ(inQuestion.error().Message(), "dns writer: a record cannot go in the question section");
  EXPECT_FALSE(w.Full());
}

// BeginRecord takes the owner and fixed fields, the Put calls append RDATA, and CommitRecord
// completes the record. RDLENGTH has to match what was put: 2 + 19 = 21 for the MX.
TEST(Writer, PiecewiseRecord) {
  std::array<uint8_t, 512> buf;
  Writer w(buf);
  auto owner = *NameBuffer::FromText("Shop.Example.");
  auto exchange = *NameBuffer::FromText("Mail.Shop.Example.");
  ASSERT_TRUE(w.BeginRecord(Section::Answer, owner.View(), kTypeMX, kClassIN, 300));
  w.PutU16(10);
  w.PutName(exchange.View());
  ASSERT_TRUE(w.CommitRecord());
  ASSERT_TRUE(w.BeginRecord(Section::Answer, owner.View(), kTypeTXT, kClassIN, 300));
  w.PutU8(2);
  w.PutBytes(raw("hi"));
  // The abandoned TXT record leaves nothing behind: the final answer count is 1 and the SOA
  // directly follows the MX.
  w.RollbackRecord();
  ASSERT_TRUE(w.BeginRecord(Section::Authority, owner.View(), kTypeSOA, kClassIN, 300));
  // Only one record may be open at a time. The refused OPT must not disturb the open SOA, whose
  // RDATA continues right after.
  auto open = w.AddOpt({});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "dns writer: a record is still open");
  w.PutName(exchange.View());
  w.PutName(exchange.View());
  for (int i = 0; i < 5; ++i) w.PutU32(static_cast<uint32_t>(i));
  ASSERT_TRUE(w.CommitRecord());
  EXPECT_EQ(bytesOf(w.Finish()),
            msg({header(0, 1, 1, 0, 0, 0),
                 rr(name("Shop.Example."), 15, 1, 300, cat({u16(10), name("Mail.Shop.Example.")})),
                 rr(name("Shop.Example."), 6, 1, 300,
                    cat({name("Mail.Shop.Example."), name("Mail.Shop.Example."), u32(0), u32(1), u32(2),
                         u32(3), u32(4)}))}));
}

// A header takes 12 bytes. The constructor has no result to return, so a buffer of 11 shows as
// Full at once, then as failing adds and an empty Finish.
TEST(Writer, TooSmallForAHeader) {
  std::array<uint8_t, 11> buf;
  Writer w(buf);
  EXPECT_TRUE(w.Full());
  EXPECT_FALSE(w.AddQuestion(".", kTypeA));
  EXPECT_TRUE(w.Finish().empty());
}

TEST(Writer, RoundTripsThroughTheReader) {
  Header h{.id = 0xFEED, .qr = true, .opcode = 0, .aa = true, .rd = true, .ra = true, .ad = true, .rcode = 3};
  std::array<uint8_t, 1024> buf;
  Writer w(buf, h);
  // The first label holds an escaped dot and a zero byte, so the trip fails if either is taken for
  // a separator or the end of a string.
  ASSERT_TRUE(w.AddQuestion("We\\.ird\\000.Shop.Example.", kTypeTXT));
  Record txt{"We\\.ird\\000.Shop.Example.", kTypeTXT, kClassIN, 42, cat({u8(3), raw("a b")})};
  Record soa{"Shop.Example.", kTypeSOA, kClassIN, 300,
             cat({name("ns1.Shop.Example."), name("HostMaster.Shop.Example."), u32(1), u32(2), u32(3), u32(4),
                  u32(5)})};
  ASSERT_TRUE(w.AddRecord(Section::Answer, txt));
  ASSERT_TRUE(w.AddRecord(Section::Authority, soa));
  auto ecs =
      ClientSubnet::FromAddress(Bytes{0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 56, 48);
  ASSERT_TRUE(ecs);
  ASSERT_TRUE(w.AddOpt({.payloadSize = 1232, .extendedRcode = 0, .version = 0, .dnssecOk = true}, *ecs));

  auto m = Message::Parse(w.Finish());
  ASSERT_TRUE(m) << m.error().Message();
  // The Writer counts the records itself, so the expected header is the one passed in plus its own
  // tallies; arcount 1 is the OPT.
  Header want = h;
  want.qdcount = 1;
  want.ancount = want.nscount = want.arcount = 1;
  EXPECT_EQ(m->Head(), want);
  EXPECT_EQ(Question::From(*m->FirstQuestion()),
            (Question{"We\\.ird\\000.Shop.Example.", kTypeTXT, kClassIN}));
  EXPECT_EQ(AnswerRecords(*m), std::vector<Record>{txt});
  EXPECT_EQ(Record::From(*m->Authority().begin()), soa);
  // Index 1 is the second name in the SOA's RDATA, counting from 0.
  EXPECT_EQ(Record::From(*m->Authority().begin()).RdataNameText(1), "HostMaster.Shop.Example.");
  auto edns = m->Edns();
  ASSERT_TRUE(edns);
  EXPECT_TRUE(edns->DnssecOk());
  auto got = edns->Subnet();
  // Two checks are needed: the outer one says the options could be read, the inner one that a
  // subnet was among them.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, *ecs);
  EXPECT_EQ((*got)->ToString(), "2001:db8:102:300::/56/48");
}

// A Record keeps its owner as text, which is parsed only when it is added, so a bad name surfaces
// here with the parser's own message.
TEST(Writer, RecordWithBadOwnerText) {
  std::array<uint8_t, 512> buf;
  Writer w(buf);
  auto st = w.AddRecord(Section::Answer, Record{"a..b", kTypeA, kClassIN, 1, {1, 2, 3, 4}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid name \"a..b\": empty label");
}

}  // namespace
}  // namespace veilgate::dns::wire
