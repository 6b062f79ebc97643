// Owned copies of questions and records, for what outlives the packet it
// came in (upstream answers handed to the question handler, synthetic answers
// built from text). Names are presentation text with a trailing dot, case
// kept; RDATA is uncompressed wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dns/wire/constants.h"
#include "dns/wire/message.h"

namespace veilgate::dns::wire {

struct Question {
  std::string name;  // "shop.example."
  uint16_t type = kTypeA;
  uint16_t klass = kClassIN;

  static Question From(const QuestionView& q);
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  std::string name;  // owner, "shop.example."
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;  // uncompressed

  static Record From(const RecordView& rr);

  // The index-th name inside the RDATA (CNAME target, MX exchange...) as
  // presentation text, for the types whose layout the codec knows; nothing
  // for other types, or when the RDATA is shorter than its fields.
  std::optional<std::string> RdataNameText(size_t index = 0) const;

  friend bool operator==(const Record&, const Record&) = default;
};

// Every record of the answer section, owned.
std::vector<Record> AnswerRecords(const Message& msg);

}  // namespace veilgate::dns::wire
