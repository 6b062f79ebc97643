/*
 * Keeps a short table of steps for each record type whose RDATA holds names, plus A and AAAA, and
 * checks received RDATA against it. LayoutOf picks the table, and CheckRdata moves one cursor
 * through its steps, handing names to CheckName. WalkRdata follows the same tables to split the
 * bytes but reports no faults, so CheckRdata has to pass first.
 */
#include "dns/wire/rdata_layout.h"

#include "dns/wire/constants.h"
#include "dns/wire/name.h"

namespace veilgate::dns::wire::detail {

namespace {

constexpr FieldStep kEnd{FieldKind::End, 0};
constexpr FieldStep kName{FieldKind::Name, 0};
constexpr FieldStep kStr{FieldKind::CharString, 0};
constexpr FieldStep kRest{FieldKind::Rest, 0};
constexpr FieldStep fixed(uint8_t n) { return {FieldKind::Fixed, n}; }

// Slots left unset in the seven-step array are zero, which reads as End with size 0.
constexpr RdataLayout kA{"A", {fixed(4), kEnd}};
constexpr RdataLayout kAAAA{"AAAA", {fixed(16), kEnd}};
constexpr RdataLayout kNS{"NS", {kName, kEnd}};
constexpr RdataLayout kMD{"MD", {kName, kEnd}};
constexpr RdataLayout kMF{"MF", {kName, kEnd}};
constexpr RdataLayout kCNAME{"CNAME", {kName, kEnd}};
constexpr RdataLayout kSOA{"SOA", {kName, kName, fixed(20), kEnd}};
constexpr RdataLayout kMB{"MB", {kName, kEnd}};
constexpr RdataLayout kMG{"MG", {kName, kEnd}};
constexpr RdataLayout kMR{"MR", {kName, kEnd}};
constexpr RdataLayout kPTR{"PTR", {kName, kEnd}};
constexpr RdataLayout kMINFO{"MINFO", {kName, kName, kEnd}};
constexpr RdataLayout kMX{"MX", {fixed(2), kName, kEnd}};
constexpr RdataLayout kRP{"RP", {kName, kName, kEnd}};
constexpr RdataLayout kAFSDB{"AFSDB", {fixed(2), kName, kEnd}};
constexpr RdataLayout kRT{"RT", {fixed(2), kName, kEnd}};
constexpr RdataLayout kSIG{"SIG", {fixed(18), kName, kRest}};
constexpr RdataLayout kPX{"PX", {fixed(2), kName, kName, kEnd}};
constexpr RdataLayout kNXT{"NXT", {kName, kRest}};
constexpr RdataLayout kSRV{"SRV", {fixed(6), kName, kEnd}};
constexpr RdataLayout kNAPTR{"NAPTR", {fixed(4), kStr, kStr, kStr, kName, kEnd}};

}  // namespace

// The tables have static storage, so the returned pointer never expires.
const RdataLayout* LayoutOf(uint16_t type) {
  switch (type) {
    case kTypeA:
      return &kA;
    case kTypeAAAA:
      return &kAAAA;
    case kTypeNS:
      return &kNS;
    case kTypeMD:
      return &kMD;
    case kTypeMF:
      return &kMF;
    case kTypeCNAME:
      return &kCNAME;
    case kTypeSOA:
      return &kSOA;
    case kTypeMB:
      return &kMB;
    case kTypeMG:
      return &kMG;
    case kTypeMR:
      return &kMR;
    case kTypePTR:
      return &kPTR;
    case kTypeMINFO:
      return &kMINFO;
    case kTypeMX:
      return &kMX;
    case kTypeRP:
      return &kRP;
    case kTypeAFSDB:
      return &kAFSDB;
    case kTypeRT:
      return &kRT;
    case kTypeSIG:
      return &kSIG;
    case kTypePX:
      return &kPX;
    case kTypeNXT:
      return &kNXT;
    case kTypeSRV:
      return &kSRV;
    case kTypeNAPTR:
      return &kNAPTR;
    default:
      return nullptr;
  }
}

// Needs start <= end <= size. No step moves pos past end, so the unsigned end - pos cannot wrap.
// For a 4-byte MX, the fixed field takes pos to start + 2, a two-byte compression pointer takes it
// to start + 4, and End finds pos == end.
Fault CheckRdata(const uint8_t* msg, size_t size, uint16_t type, size_t start, size_t end) {
  const RdataLayout* layout = LayoutOf(type);
  if (layout == nullptr || start == end) return Fault::None;
  size_t pos = start;
  for (const FieldStep& step : layout->steps) {
    switch (step.kind) {
      case FieldKind::End:
        return pos == end ? Fault::None : Fault::RdataTrailing;
      case FieldKind::Rest:
        return Fault::None;
      case FieldKind::Fixed:
        if (end - pos < step.size) return Fault::RdataTooShort;
        pos += step.size;
        break;
      case FieldKind::CharString:
        // Testing pos first keeps the length byte inside the RDATA and end - pos - 1 from
        // wrapping. With 3 bytes left, a length of 2 fits and 3 does not.
        if (pos >= end || end - pos - 1 < msg[pos]) return Fault::RdataTooShort;
        pos += size_t{msg[pos]} + 1;
        break;
      case FieldKind::Name: {
        if (pos >= end) return Fault::RdataTooShort;
        size_t next = 0, wireSize = 0;
        // end bounds only the bytes read in place; once a pointer is followed, CheckName reads up
        // to size.
        Fault f = CheckName(msg, size, pos, end, next, wireSize);
        // RDLENGTH said where the record ends, so a name crossing it is
        // broken, not cut short.
        if (f == Fault::NameTruncated) return Fault::NameOverrunsRdata;
        if (f != Fault::None) return f;
        pos = next;
        break;
      }
    }
  }
  return Fault::None;
}

}  // namespace veilgate::dns::wire::detail
