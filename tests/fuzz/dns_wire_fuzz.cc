// Fuzzes the DNS wire reader: whatever it accepts must survive every view,
// re-pack without compression through the writer, and read back the same:
// header, questions and records (owners, types, classes, TTLs, RDATA with its
// names whole). Names must also survive a trip through presentation text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "dns/wire/message.h"
#include "dns/wire/text.h"
#include "dns/wire/writer.h"

using namespace veilgate::dns::wire;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The name read back from its own text is the same name, byte for byte.
void checkText(const NameView& name) {
  auto nb = NameBuffer::FromText(name.ToText());
  check(nb.has_value());
  check(nb->View() == name);
  check(nb->Wire().size() == name.WireSize());
}

void viewRecord(const RecordView& r) {
  checkText(r.Owner());
  std::vector<uint8_t> rdata = r.RdataCopy();
  check(rdata.size() == r.RdataWireSize());
  for (size_t i = 0; auto name = r.RdataName(i); ++i) checkText(*name);
  if (!r.IsOpt()) (void)RdataToText(r.Type(), rdata);  // libknot's dumper sees upstream data too
}

void viewEdns(const Message& m) {
  auto edns = m.Edns();
  if (!edns) return;
  for (EdnsOption o : edns->Options()) (void)o;
  auto cs = edns->Subnet();
  if (cs && *cs) {
    uint8_t out[20];
    size_t n = (*cs)->Write(out);
    auto back = ClientSubnet::Parse(std::span<const uint8_t>(out, n));
    check(back && *back == **cs);
  }
}

// Writes every question and record of m; false when it does not fit (names
// written whole can outgrow the 64 KiB a message may have).
bool repack(const Message& m, std::span<uint8_t> buf, std::span<const uint8_t>& out) {
  Writer w(buf, m.Head());
  for (QuestionView q : m.Questions())
    if (!w.AddQuestion(q)) return false;
  for (Section s : {Section::Answer, Section::Authority, Section::Additional})
    for (const RecordView& r : m.Records(s))
      if (!w.AddRecord(s, r)) return false;
  out = w.Finish();
  return true;
}

void sameContents(const Message& a, const Message& b) {
  check(a.Head() == b.Head());
  auto qb = b.Questions().begin();
  for (QuestionView q : a.Questions()) {
    QuestionView r = *qb;
    ++qb;
    check(q.name == r.name && q.type == r.type && q.klass == r.klass);
  }
  for (Section s : {Section::Answer, Section::Authority, Section::Additional}) {
    auto rb = b.Records(s).begin();
    for (const RecordView& x : a.Records(s)) {
      RecordView y = *rb;
      ++rb;
      check(x.Owner() == y.Owner() && x.Type() == y.Type() && x.Class() == y.Class() && x.Ttl() == y.Ttl());
      check(x.RdataCopy() == y.RdataCopy());
    }
  }
  check(a.Edns().has_value() == b.Edns().has_value());
  check(a.FullRcode() == b.FullRcode());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  auto strict = Message::Parse(input);
  auto m = Message::Parse(input, {.allowTrailingBytes = true});
  check(strict.has_value() == (m.has_value() && m->TrailingBytes() == 0));
  if (!m) {
    check(!m.error().Message().empty());
    return 0;
  }

  for (QuestionView q : m->Questions()) checkText(q.name);
  for (Section s : {Section::Answer, Section::Authority, Section::Additional})
    for (const RecordView& r : m->Records(s)) viewRecord(r);
  viewEdns(*m);

  static uint8_t first[kMaxMessageSize], second[kMaxMessageSize];
  std::span<const uint8_t> packed;
  if (!repack(*m, first, packed)) return 0;
  auto again = Message::Parse(packed);
  check(again.has_value());
  sameContents(*m, *again);

  // Nothing is compressed any more, so packing again changes nothing.
  std::span<const uint8_t> packedTwice;
  check(repack(*again, second, packedTwice));
  check(packedTwice.size() == packed.size() && std::equal(packed.begin(), packed.end(), packedTwice.begin()));
  return 0;
}
