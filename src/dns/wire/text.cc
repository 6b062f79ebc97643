/*
 * Turns record types, classes, RDATA and whole records into presentation text through libknot, and
 * parses type and class names back into numbers. The RDATA and record overloads all end in
 * dumpRdata, which wraps the bytes in a temporary one-record knot set; recordLine puts owner, TTL,
 * class and type in front. RDATA must arrive uncompressed, since knot gets no message in which to
 * follow pointers.
 */
#include "dns/wire/text.h"

#include <cstring>
#include <memory>
#include <vector>

#include "base/quote.h"

extern "C" {
#include <libknot/libknot.h>
}

namespace veilgate::dns::wire {

namespace {

// Longest mnemonic knot writes ("TYPE65535", "CLASS65535", "NSEC3PARAM").
constexpr size_t kMnemonicSize = 32;

// Presentation of the data of one record through knot's dumper, which wants
// a knot_rrset_t holding the RDATA in its own framing (length + data, padded
// to even). Small RDATA is framed on the stack.
Result<std::string> dumpRdata(uint16_t type, uint16_t klass, std::span<const uint8_t> rdata) {
  if (rdata.size() > KNOT_RDATA_MAXLEN) return Fail("rdata longer than 65535 bytes", ErrorKind::Malformed);
  // Up to 510 data bytes fit here with the two-byte length; 511 need a padding byte too, making
  // 514, and go to the heap. large is declared at function scope because rd points into it until
  // the dump is done.
  alignas(8) uint8_t small[512];
  std::unique_ptr<uint8_t[]> large;
  size_t framed = knot_rdata_size(static_cast<uint16_t>(rdata.size()));
  uint8_t* storage = small;
  if (framed > sizeof small) {
    large.reset(new uint8_t[framed]);
    storage = large.get();
  }
  auto* rd = reinterpret_cast<knot_rdata_t*>(storage);
  knot_rdata_init(rd, static_cast<uint16_t>(rdata.size()), rdata.data());

  // The dump covers only the record's data, so the root name serves as owner for every call.
  static uint8_t rootOwner[1] = {0};
  knot_rrset_t rrset{};
  rrset.owner = rootOwner;
  rrset.type = type;
  rrset.rclass = klass;
  rrset.rrs.count = 1;
  rrset.rrs.size = static_cast<uint32_t>(framed);
  rrset.rrs.rdata = rd;

  // knot reports KNOT_ESPACE when the text does not fit, and the dump is then repeated from the
  // start in a buffer four times larger: 256, 1024, 4096 and so on. A failure at 1 MiB, or any
  // other error, ends the loop.
  std::string out(256, '\0');
  for (;;) {
    int n = knot_rrset_txt_dump_data(&rrset, 0, out.data(), out.size(), &KNOT_DUMP_STYLE_DEFAULT);
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    if (n != KNOT_ESPACE || out.size() >= (size_t{1} << 20))
      return Failf("cannot present {} rdata: {}", TypeToString(type), knot_strerror(n));
    out.resize(out.size() * 4);
  }
}

Result<std::string> recordLine(std::string owner, std::span<const uint8_t> rdata, uint16_t type,
                               uint16_t klass, uint32_t ttl) {
  auto data = dumpRdata(type, klass, rdata);
  if (!data) return std::unexpected(data.error());
  return fmt::format("{} {} {} {} {}", owner, ttl, ClassToString(klass), TypeToString(type), *data);
}

}  // namespace

std::string TypeToString(uint16_t type) {
  char buf[kMnemonicSize];
  int n = knot_rrtype_to_string(type, buf, sizeof buf);
  if (n < 0) return fmt::format("TYPE{}", type);
  return std::string(buf, static_cast<size_t>(n));
}

// Empty when the type has no name of its own: 65280 gives "TYPE65280", which equals the generic
// form, while 1 gives "A".
std::string TypeMnemonic(uint16_t type) {
  std::string s = TypeToString(type);
  return s == fmt::format("TYPE{}", type) ? std::string() : s;
}

Result<uint16_t> TypeFromString(std::string_view text) {
  // knot reads a C string and a string_view need not end in NUL, hence the copy.
  std::string s(text);
  uint16_t n = 0;
  if (s.empty() || knot_rrtype_from_string(s.c_str(), &n) != 0)
    return Failf("unknown record type {}", Quote(text));
  return n;
}

std::string ClassToString(uint16_t klass) {
  char buf[kMnemonicSize];
  int n = knot_rrclass_to_string(klass, buf, sizeof buf);
  if (n < 0) return fmt::format("CLASS{}", klass);
  return std::string(buf, static_cast<size_t>(n));
}

Result<uint16_t> ClassFromString(std::string_view text) {
  std::string s(text);
  uint16_t n = 0;
  if (s.empty() || knot_rrclass_from_string(s.c_str(), &n) != 0)
    return Failf("unknown record class {}", Quote(text));
  return n;
}

// With no record to take a class from, the data is presented as class IN.
Result<std::string> RdataToText(uint16_t type, std::span<const uint8_t> rdata) {
  return dumpRdata(type, kClassIN, rdata);
}

Result<std::string> RdataToText(const RecordView& rr) {
  return dumpRdata(rr.Type(), rr.Class(), rr.RdataCopy());
}

Result<std::string> RdataToText(const Record& rr) { return dumpRdata(rr.type, rr.klass, rr.rdata); }

Result<std::string> RecordToText(const RecordView& rr) {
  return recordLine(rr.Owner().ToText(), rr.RdataCopy(), rr.Type(), rr.Class(), rr.Ttl());
}

// The owner is printed as stored, without being parsed as a name.
Result<std::string> RecordToText(const Record& rr) {
  return recordLine(rr.name, rr.rdata, rr.type, rr.klass, rr.ttl);
}

}  // namespace veilgate::dns::wire
