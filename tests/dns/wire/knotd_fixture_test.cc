// Messages exchanged by kdig with a knotd serving testdata/shop.example.zone,
// recorded by testdata/capture.sh: real compression by a real server.
#include <gtest/gtest.h>

#include <array>

#include "dns/wire/message.h"
#include "dns/wire/text.h"
#include "dns/wire/writer.h"
#include "wire_builder.h"

namespace veilgate::dns::wire {
namespace {

using namespace testing;  // the wire helpers

// One recorded response and what must be read from it. The question is the name and the type in
// one string, joined by a space as the test builds it.
struct FixtureCase {
  const char* file;
  std::string question;
  uint8_t rcode;
  std::vector<std::string> records;  // zone-file lines, every section, OPT left out
};

const FixtureCase kFixtures[] = {
    {"knotd_www_a_response.bin",
     "WwW.Shop.Example. A",
     kRcodeNoError,
     {"WwW.Shop.Example. 300 IN CNAME web.Shop.Example.", "web.Shop.Example. 300 IN A 192.0.2.10",
      "web.Shop.Example. 300 IN A 192.0.2.11"}},
    {"knotd_mx_response.bin",
     "Shop.Example. MX",
     kRcodeNoError,
     {"Shop.Example. 300 IN MX 10 mail.Shop.Example.", "mail.Shop.Example. 300 IN A 192.0.2.25"}},
    {"knotd_nxdomain_response.bin",
     "NoThere.Shop.Example. A",
     kRcodeNXDomain,
     {"Shop.Example. 300 IN SOA ns1.Shop.Example. hostmaster.Shop.Example. 2024010101 7200 3600 1209600 "
      "300"}},
    {"knotd_srv_response.bin",
     "_sip._udp.shop.example. SRV",
     kRcodeNoError,
     {"_sip._udp.shop.example. 300 IN SRV 0 5 5060 sip.shop.example.",
      "sip.shop.example. 300 IN A 192.0.2.60"}},
    {"knotd_txt_response.bin",
     "txt.shop.example. TXT",
     kRcodeNoError,
     {"txt.shop.example. 300 IN TXT \"hello world\" \"x\\\"y\""}},
};

TEST(KnotdFixtures, ResponsesReadAsServed) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.file);
    Bytes wire = testdata(c.file);
    auto m = Message::Parse(span(wire));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(m->Head().qr);
    EXPECT_TRUE(m->Head().aa);
    EXPECT_EQ(m->Head().rcode, c.rcode);
    auto q = m->FirstQuestion();
    // Fatal, because the question is dereferenced right below.
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name.ToText() + " " + TypeToString(q->type), c.question);
    std::vector<std::string> lines;
    // The three sections are put into one flat list; the SOA of the NXDOMAIN response is listed
    // although it does not answer the question.
    for (Section s : {Section::Answer, Section::Authority, Section::Additional})
      for (const RecordView& r : m->Records(s))
        if (!r.IsOpt()) lines.push_back(*RecordToText(r));
    EXPECT_EQ(lines, c.records);
  }
}

TEST(KnotdFixtures, KdigQueryCarriesItsClientSubnet) {
  Bytes wire = testdata("knotd_www_a_query.bin");
  auto m = Message::Parse(span(wire));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->FirstQuestion()->name.ToText(), "WwW.Shop.Example.");  // +noidn keeps the case
  auto edns = m->Edns();
  ASSERT_TRUE(edns);
  EXPECT_EQ(edns->PayloadSize(), 1232);
  auto cs = edns->Subnet();
  // Subnet() can fail or succeed with nothing inside, and the message tells the two apart: a parse
  // error prints its text, a missing option prints "no option".
  ASSERT_TRUE(cs && *cs) << (cs ? "no option" : cs.error().Message());
  EXPECT_EQ((*cs)->ToString(), "192.0.2.0/24/0");
}

TEST(KnotdFixtures, CompressedResponseRepackedWithoutPointers) {
  Bytes wire = testdata("knotd_www_a_response.bin");
  auto m = Message::Parse(span(wire));
  ASSERT_TRUE(m);
  std::array<uint8_t, 512> buf;
  // The reply takes its header and question from the parsed message, so the loop below has to add
  // just the answers. The OPT record of the response is not carried over, and the size check
  // counts none.
  auto w = StartReply(buf, *m);
  ASSERT_TRUE(w);
  for (const RecordView& r : m->Answers()) ASSERT_TRUE(w->AddRecord(Section::Answer, r));
  auto out = w->Finish();
  // Every name whole: header 12, question 18+4, CNAME 18+10+18, two A 18+10+4.
  EXPECT_EQ(out.size(), 12u + 22 + 46 + 2 * 32);
  auto again = Message::Parse(out);
  ASSERT_TRUE(again) << again.error().Message();
  std::vector<std::string> lines;
  for (const RecordView& r : again->Answers()) {
    lines.push_back(*RecordToText(r));
    EXPECT_EQ(Bytes(r.RawRdata().begin(), r.RawRdata().end()), r.RdataCopy());  // nothing left to decompress
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"WwW.Shop.Example. 300 IN CNAME web.Shop.Example.",
                                             "web.Shop.Example. 300 IN A 192.0.2.10",
                                             "web.Shop.Example. 300 IN A 192.0.2.11"}));
}

}  // namespace
}  // namespace veilgate::dns::wire
