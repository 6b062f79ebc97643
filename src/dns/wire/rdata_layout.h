// Where the names sit inside the RDATA of the types whose names a sender may
// have compressed (RFC 3597 section 4: NS, MD, MF, CNAME, SOA, MB, MG, MR, PTR,
// MINFO, MX, and the ones receivers should decompress too: RP, AFSDB, RT, SIG,
// PX, NXT, NAPTR, SRV), plus A and AAAA whose sizes are fixed. Every other type
// is opaque bytes, copied as they came.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/wire/fault.h"
#include "dns/wire/name.h"

namespace veilgate::dns::wire::detail {

enum class FieldKind : uint8_t {
  End,         // the RDATA must end here
  Fixed,       // `size` bytes
  Name,        // a domain name, possibly compressed
  CharString,  // a length byte and that many bytes
  Rest,        // whatever remains (also ends the layout)
};

struct FieldStep {
  FieldKind kind;
  uint8_t size;
};

struct RdataLayout {
  const char* mnemonic;
  FieldStep steps[7];
};

// nullptr for types kept as opaque bytes.
const RdataLayout* LayoutOf(uint16_t type);

// Checks the RDATA msg[start, end) of a record of `type` against its layout,
// names included (see CheckName). Empty RDATA is accepted for every type, as
// dynamic updates use it to delete.
Fault CheckRdata(const uint8_t* msg, size_t size, uint16_t type, size_t start, size_t end);

// Splits checked RDATA msg[start, end) into pieces: f(isName, from, to) for
// each run of opaque bytes (from < to) and for each name (from = where it
// starts, to = past its in-place bytes), in order. Empty RDATA yields nothing.
template <class F>
void WalkRdata(const uint8_t* msg, uint16_t type, size_t start, size_t end, F&& f) {
  if (start >= end) return;
  const RdataLayout* layout = LayoutOf(type);
  if (layout == nullptr) return f(false, start, end);
  size_t pos = start, run = start;  // run: start of the bytes not yet reported
  auto flush = [&](size_t to) {
    if (to > run) f(false, run, to);
    run = to;
  };
  for (const FieldStep& step : layout->steps) {
    switch (step.kind) {
      case FieldKind::End:
      case FieldKind::Rest:
        return flush(end);
      case FieldKind::Fixed:
        pos += step.size;
        break;
      case FieldKind::CharString:
        pos += pos < end ? size_t{msg[pos]} + 1 : 0;
        break;
      case FieldKind::Name: {
        if (pos >= end) return flush(end);
        flush(pos);
        size_t next = SkipName(msg, end, pos);
        f(true, pos, next);
        pos = run = next;
        break;
      }
    }
    if (pos > end) return flush(end);
  }
  flush(end);
}

}  // namespace veilgate::dns::wire::detail
