// Presentation forms through libknot, which keeps the full table of record
// types: type and class mnemonics, and record data as zone files write it.
// Kept apart from the codec so that parsing and writing never need libknot.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dns/wire/message.h"
#include "dns/wire/record.h"

namespace veilgate::dns::wire {

// "A", "AAAA", "HTTPS"; "TYPE65280" for a type without a mnemonic.
std::string TypeToString(uint16_t type);
// The mnemonic alone: empty for a type without one.
std::string TypeMnemonic(uint16_t type);
// "A", "aaaa", "TYPE65" (any case). Unknown: unknown record type "XYZ".
Result<uint16_t> TypeFromString(std::string_view text);

// "IN", "CH", "CLASS42".
std::string ClassToString(uint16_t klass);
Result<uint16_t> ClassFromString(std::string_view text);

// Record data as a zone file writes it: A "192.0.2.1", MX "10 mail.example.",
// TXT "\"hello world\"", an unknown type "\# 2 ABCD". `rdata` is uncompressed.
Result<std::string> RdataToText(uint16_t type, std::span<const uint8_t> rdata);
Result<std::string> RdataToText(const RecordView& rr);
Result<std::string> RdataToText(const Record& rr);

// A whole zone-file line: "www.shop.example. 300 IN CNAME web.shop.example.".
Result<std::string> RecordToText(const RecordView& rr);
Result<std::string> RecordToText(const Record& rr);

}  // namespace veilgate::dns::wire
