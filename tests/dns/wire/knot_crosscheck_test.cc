// Valid messages read by our reader and by libknot's parser must agree on
// every field. libknot runs with KNOT_PF_NOCANON so that it keeps the letter
// case as we do; it refuses more than one question, so every message here has
// at most one.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "dns/wire/message.h"
#include "dns/wire/writer.h"
#include "wire_builder.h"

extern "C" {
#include <libknot/libknot.h>
}

namespace veilgate::dns::wire {
namespace {

using namespace testing;  // the wire helpers

// Writes the high half of each byte first and in lower case; the literal RDATA strings in the last
// test depend on that form. No bytes give an empty string.
std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// Names from libknot go through our own text conversion, so both views escape odd bytes alike and
// differ only when the wire names differ. A name that cannot be converted becomes a marker, which
// shows up in the line comparison instead of ending the test.
std::string nameText(const uint8_t* wire, size_t n) {
  auto t = NameWireToText(std::span<const uint8_t>(wire, n));
  return t ? *t : "<bad name>";
}

// Both views format their records here, so a mismatch between lines comes from the field values
// and not from the layout.
std::string recordLine(const char* section, const std::string& owner, uint16_t type, uint16_t klass,
                       uint32_t ttl, const std::string& rdata) {
  return fmt::format("{} {} {} {} {} {}", section, owner, type, klass, ttl, rdata);
}

// Indexed by the loop counter of both views, 0 to 2; each view adds its own offset to reach its
// section enum, so the order here must follow the wire order.
const char* kSections[] = {"answer", "authority", "additional"};

// Every field our reader sees, one line each.
std::vector<std::string> ourView(const Message& m) {
  std::vector<std::string> out;
  const Header& h = m.Head();
  // The fields must stand in the same order as in the header line of knotView, since the two are
  // compared as plain text.
  out.push_back(fmt::format("header {} {} {} {} {} {} {} {} {} {} {}", h.id, h.qr, h.opcode, h.aa, h.tc, h.rd,
                            h.ra, h.z, h.ad, h.cd, h.rcode));
  for (QuestionView q : m.Questions())
    out.push_back(fmt::format("question {} {} {}", q.name.ToText(), q.type, q.klass));
  for (int s = 0; s < 3; ++s) {
    for (const RecordView& r : m.Records(static_cast<Section>(s + 1))) {
      if (r.IsOpt()) continue;  // compared as EDNS below
      // RdataCopy expands compressed names. The raw bytes could hold pointers, and their hex would
      // then not match the expanded RDATA that libknot hands out.
      auto rd = r.RdataCopy();
      out.push_back(recordLine(kSections[s], r.Owner().ToText(), r.Type(), r.Class(), r.Ttl(),
                               hex(rd.data(), rd.size())));
    }
  }
  if (auto e = m.Edns()) {
    out.push_back(
        fmt::format("edns {} {} {} {}", e->PayloadSize(), e->ExtendedRcode(), e->Version(), e->DnssecOk()));
    // An absent subnet and a malformed one both add no line here; knotView does the same when its
    // option is missing or fails to parse.
    if (auto cs = e->Subnet(); cs && *cs) out.push_back("subnet " + (*cs)->ToString());
  }
  return out;
}

// The same from libknot, or the error it gave.
struct KnotView {
  // Holds KNOT_EOK on success. On any other value the lines stay empty, so callers check it before
  // they compare.
  int rc = 0;
  std::vector<std::string> lines;
};

// Parses the wire with libknot and prints it line for line in the order ourView uses: header,
// question, records by section, then EDNS and subnet. Passing 0 for the flags turns on libknot's
// lower-casing of names.
KnotView knotView(const Bytes& wire, unsigned flags = KNOT_PF_NOCANON) {
  KnotView kv;
  // libknot takes a writable buffer and works on it in place, so it gets a copy; the copy has to
  // outlive the packet.
  Bytes copy = wire;
  knot_pkt_t* pkt = knot_pkt_new(copy.data(), static_cast<uint16_t>(copy.size()), nullptr);
  kv.rc = knot_pkt_parse(pkt, flags);
  if (kv.rc != KNOT_EOK) {
    // The packet is freed on both ways out. What is returned are strings, so nothing in the result
    // points into it.
    knot_pkt_free(pkt);
    return kv;
  }
  const uint8_t* w = pkt->wire;
  // The flag getters return the masked bit, for example 0x80 and not 1, so each is compared with 0
  // to print as a bool like ours. Opcode and rcode are numbers and are printed as they come.
  kv.lines.push_back(fmt::format("header {} {} {} {} {} {} {} {} {} {} {}", knot_wire_get_id(w),
                                 knot_wire_get_qr(w) != 0, knot_wire_get_opcode(w), knot_wire_get_aa(w) != 0,
                                 knot_wire_get_tc(w) != 0, knot_wire_get_rd(w) != 0, knot_wire_get_ra(w) != 0,
                                 knot_wire_get_z(w) != 0, knot_wire_get_ad(w) != 0, knot_wire_get_cd(w) != 0,
                                 knot_wire_get_rcode(w)));
  // One sample has no question at all, and then there is no name to read; ourView also prints no
  // question line for it.
  if (knot_wire_get_qdcount(w) > 0) {
    // Taken from the wire bytes, so the letter case of the question survives.
    const knot_dname_t* qn = knot_pkt_wire_qname(pkt);
    kv.lines.push_back(fmt::format("question {} {} {}", nameText(qn, knot_dname_size(qn)),
                                   knot_pkt_qtype(pkt), knot_pkt_qclass(pkt)));
  }
  for (int s = 0; s < 3; ++s) {
    const knot_pktsection_t* sec = knot_pkt_section(pkt, static_cast<knot_section_t>(KNOT_ANSWER + s));
    for (uint16_t i = 0; i < sec->count; ++i) {
      const knot_rrset_t* rr = knot_pkt_rr(sec, i);
      if (rr->type == KNOT_RRTYPE_OPT) continue;
      // Each rrset is read as a single record, through its first RDATA. A null entry prints as
      // empty hex, which is also what ourView prints for a record without data.
      const knot_rdata_t* rd = knot_rdataset_at(&rr->rrs, 0);
      kv.lines.push_back(recordLine(kSections[s], nameText(rr->owner, knot_dname_size(rr->owner)), rr->type,
                                    rr->rclass, rr->ttl, rd ? hex(rd->data, rd->len) : ""));
    }
  }
  if (pkt->opt_rr) {
    kv.lines.push_back(fmt::format("edns {} {} {} {}", knot_edns_get_payload(pkt->opt_rr),
                                   knot_edns_get_ext_rcode(pkt->opt_rr), knot_edns_get_version(pkt->opt_rr),
                                   knot_edns_do(pkt->opt_rr)));
    // The pointer found is to the whole option, code and length included, so the data and its
    // length are fetched through accessors before parsing.
    if (uint8_t* opt = knot_edns_get_option(pkt->opt_rr, KNOT_EDNS_OPTION_CLIENT_SUBNET, nullptr)) {
      knot_edns_client_subnet_t ecs{};
      if (knot_edns_client_subnet_parse(&ecs, knot_edns_opt_get_data(opt), knot_edns_opt_get_length(opt)) ==
          KNOT_EOK) {
        // libknot's fields are moved into our own type so that the same ToString prints both
        // sides. The address starts zeroed, and AddressSize() bytes are copied over it.
        ClientSubnet cs{ecs.family, ecs.source_len, ecs.scope_len, {}};
        std::copy(ecs.address, ecs.address + cs.AddressSize(), cs.address.begin());
        kv.lines.push_back("subnet " + cs.ToString());
      }
    }
  }
  knot_pkt_free(pkt);
  return kv;
}

struct Sample {
  std::string title;
  Bytes wire;
};

std::vector<Sample> samples() {
  std::vector<Sample> out;
  for (const char* f :
       {"knotd_www_a_query.bin", "knotd_www_a_response.bin", "knotd_mx_query.bin", "knotd_mx_response.bin",
        "knotd_nxdomain_query.bin", "knotd_nxdomain_response.bin", "knotd_srv_query.bin",
        "knotd_srv_response.bin", "knotd_txt_query.bin", "knotd_txt_response.bin"})
    out.push_back({f, testdata(f)});

  // The name starts at offset 12 and its first label takes 5 bytes, so in the samples that begin
  // with q, ptr(12) means "Shop.Example." and ptr(17) means "Example.".
  const Bytes q = question(name("Shop.Example."), 255);
  out.push_back(
      {"compressed CNAME, MX, SOA, NS, PTR, MINFO",
       msg({header(1, 6, 1, 0, 77, 0x8180), q, rr(ptr(12), 5, 1, 300, cat({labels("Web"), ptr(12)})),
            rr(ptr(12), 15, 1, 300, cat({u16(10), labels("Mail"), ptr(12)})),
            rr(ptr(12), 2, 1, 300, cat({labels("NS1"), ptr(12)})), rr(ptr(12), 12, 1, 300, ptr(17)),
            rr(ptr(12), 14, 1, 300, cat({ptr(12), ptr(17)})), rr(ptr(12), 1, 1, 300, Bytes{192, 0, 2, 1}),
            rr(ptr(12), 6, 1, 300,
               cat({labels("ns1"), ptr(12), labels("HostMaster"), ptr(12), u32(1), u32(2), u32(3), u32(4),
                    u32(5)}))})});
  out.push_back({"decompressible SRV, RP, AFSDB, RT, NAPTR",
                 msg({header(1, 5, 0, 0, 78, 0x8180), q,
                      rr(ptr(12), 33, 1, 60, cat({u16(0), u16(5), u16(5060), labels("Sip"), ptr(12)})),
                      rr(ptr(12), 17, 1, 60, cat({labels("me"), ptr(12), ptr(17)})),
                      rr(ptr(12), 18, 1, 60, cat({u16(1), ptr(12)})),
                      rr(ptr(12), 21, 1, 60, cat({u16(1), labels("Relay"), ptr(12)})),
                      rr(ptr(12), 35, 1, 60,
                         cat({u16(100), u16(10), u8(1), raw("S"), u8(7), raw("SIP+D2U"), u8(0),
                              labels("_sip._udp"), ptr(12)}))})});
  // "WwW" takes 4 bytes from offset 12, so ptr(16) is "ShOp.ExAmPlE." and the target reads
  // "WeB.ShOp.ExAmPlE.".
  out.push_back(
      {"case kept everywhere", msg({header(1, 1, 0, 0, 79, 0x8400), question(name("WwW.ShOp.ExAmPlE."), 5),
                                    rr(ptr(12), 5, 1, 60, cat({labels("WeB"), ptr(16)}))})});
  out.push_back(
      {"OPT with extended rcode, version, DO, subnet",
       msg({header(1, 0, 0, 1, 80, 0x8000), q,
            opt(4096, 0x00008000,
                cat({option(10, Bytes(8, 1)), option(8, Bytes{0, 2, 48, 0, 0x20, 1, 0xd, 0xb8, 0, 7})}))})});
  // Without a question the first record's owner sits at offset 12, and the second record points to
  // it.
  out.push_back(
      {"empty question section, TXT and unknown types",
       msg({header(0, 2, 0, 0, 81, 0x8000), rr(name("t.example."), 16, 1, 1, cat({u8(2), raw("hi")})),
            rr(ptr(12), 65280, 1, 1, Bytes{1, 2, 3})})});

  // What our writer produces is valid for libknot too.
  std::array<uint8_t, 512> buf;
  // The name used below has a dot and a zero byte inside its first label, both escaped in the
  // text, so it tests the way from text to wire and back.
  Writer w(buf, Header{.id = 82, .qr = true, .rd = true, .ra = true});
  (void)w.AddQuestion("We\\.ird\\000.Shop.Example.", kTypeMX);
  (void)w.AddRecord(Section::Answer, Record{"We\\.ird\\000.Shop.Example.", kTypeMX, kClassIN, 5,
                                            cat({u16(1), name("Mx.Shop.Example.")})});
  (void)w.AddOpt({.payloadSize = 1232, .dnssecOk = true},
                 *ClientSubnet::FromAddress(Bytes{192, 0, 2, 77}, 24));
  auto written = w.Finish();
  // Copied, because buf is local and the sample is used after this function has returned.
  out.push_back({"written by our writer", Bytes(written.begin(), written.end())});
  return out;
}

TEST(KnotCrossCheck, SameFieldsAsLibknot) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.title);
    ASSERT_FALSE(s.wire.empty());
    auto m = Message::Parse(span(s.wire));
    ASSERT_TRUE(m) << m.error().Message();
    KnotView kv = knotView(s.wire);
    // Stops before the comparison, since a failed parse leaves no lines and would hide the libknot
    // error behind a long diff.
    ASSERT_EQ(kv.rc, KNOT_EOK) << knot_strerror(kv.rc);
    // The vectors are compared in order, so a record in the wrong place fails as well as a wrong
    // field.
    EXPECT_EQ(ourView(*m), kv.lines);
  }
}

TEST(KnotCrossCheck, RepackedUncompressedStillAgrees) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.title);
    auto m = Message::Parse(span(s.wire));
    ASSERT_TRUE(m);
    // Larger than the 512 bytes used elsewhere, because names written whole take more room than
    // the pointers they replace.
    std::array<uint8_t, 4096> buf;
    Writer w(buf, m->Head());
    // Questions go first and then the sections in wire order. An OPT record passes through
    // AddRecord like any other, which is how the EDNS and subnet lines reach the new message.
    for (QuestionView q : m->Questions()) ASSERT_TRUE(w.AddQuestion(q));
    for (Section sec : {Section::Answer, Section::Authority, Section::Additional})
      for (const RecordView& r : m->Records(sec)) ASSERT_TRUE(w.AddRecord(sec, r));
    auto out = w.Finish();
    Bytes packed(out.begin(), out.end());
    KnotView kv = knotView(packed);
    ASSERT_EQ(kv.rc, KNOT_EOK) << knot_strerror(kv.rc);
    // The left side is the message before repacking and the right side is libknot's reading of the
    // new bytes, so a field lost or changed by the writer shows here.
    EXPECT_EQ(ourView(*m), kv.lines);
  }
}

// The two traps that made us write our own reader, pinned down.
TEST(KnotCrossCheck, LibknotLowerCasesAndRefusesTwoQuestions) {
  Bytes mixed = msg({header(1, 1, 0, 0, 1, 0x8000), question(name("WwW.ShOp.Example."), 5),
                     rr(ptr(12), 5, 1, 60, cat({labels("WeB"), ptr(16)}))});
  // With flags 0 the owner and the name inside the RDATA both come back in lower case: 776562 is
  // "web", where our reader keeps 576542, "WeB". The message has no OPT, so the last line is the
  // answer.
  KnotView canon = knotView(mixed, 0);
  ASSERT_EQ(canon.rc, KNOT_EOK);
  EXPECT_EQ(canon.lines.back(), "answer www.shop.example. 5 1 60 037765620473686f70076578616d706c6500");
  auto m = Message::Parse(span(mixed));
  ASSERT_TRUE(m);
  EXPECT_EQ(ourView(*m).back(), "answer WwW.ShOp.Example. 5 1 60 035765420453684f70074578616d706c6500");

  // The same bytes fail with KNOT_EMALF in libknot, even with the default flags of knotView, and
  // are accepted by our reader.
  Bytes two = msg({header(2, 0, 0, 0), question(name("a."), 1), question(name("b."), 1)});
  EXPECT_EQ(knotView(two).rc, KNOT_EMALF);
  EXPECT_TRUE(Message::Parse(span(two)));
}

}  // namespace
}  // namespace veilgate::dns::wire
