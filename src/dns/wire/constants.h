// Numbers of the DNS wire format that the codec and its users share: sizes,
// record types, classes, opcodes, response codes and EDNS option codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veilgate::dns::wire {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxMessageSize = 65535;  // TCP framing and the 16-bit RDLENGTH cap it
inline constexpr size_t kMaxNameSize = 255;       // uncompressed wire form, root label included
inline constexpr size_t kMaxLabelSize = 63;
// Longest presentation text of a name: every byte as \DDD plus the dots.
inline constexpr size_t kMaxNameTextSize = 4 * kMaxNameSize;

// The message sections, in wire order.
enum class Section : uint8_t { Question, Answer, Authority, Additional };
const char* SectionName(Section s);  // "question", "answer", "authority", "additional"

// Record types the codec or its users name in code. Any other 16-bit value is
// carried as it came.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeMD = 3;
inline constexpr uint16_t kTypeMF = 4;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypeMB = 7;
inline constexpr uint16_t kTypeMG = 8;
inline constexpr uint16_t kTypeMR = 9;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMINFO = 14;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeRP = 17;
inline constexpr uint16_t kTypeAFSDB = 18;
inline constexpr uint16_t kTypeRT = 21;
inline constexpr uint16_t kTypeSIG = 24;
inline constexpr uint16_t kTypePX = 26;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeNXT = 30;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeNAPTR = 35;
inline constexpr uint16_t kTypeDNAME = 39;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeRRSIG = 46;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kTypeANY = 255;

inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassCH = 3;
inline constexpr uint16_t kClassANY = 255;

inline constexpr uint8_t kOpcodeQuery = 0;
inline constexpr uint8_t kOpcodeStatus = 2;
inline constexpr uint8_t kOpcodeNotify = 4;
inline constexpr uint8_t kOpcodeUpdate = 5;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;
inline constexpr uint8_t kRcodeNotImp = 4;
inline constexpr uint8_t kRcodeRefused = 5;

inline constexpr uint16_t kOptionClientSubnet = 8;  // RFC 7871
inline constexpr uint16_t kOptionCookie = 10;
inline constexpr uint16_t kOptionPadding = 12;

inline constexpr uint16_t kFamilyIPv4 = 1;  // address families of the Client Subnet option
inline constexpr uint16_t kFamilyIPv6 = 2;

}  // namespace veilgate::dns::wire
