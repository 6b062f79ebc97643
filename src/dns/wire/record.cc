#include "dns/wire/record.h"

#include "dns/wire/rdata_layout.h"

namespace veilgate::dns::wire {

Question Question::From(const QuestionView& q) { return {q.name.ToText(), q.type, q.klass}; }

Record Record::From(const RecordView& rr) {
  return {rr.Owner().ToText(), rr.Type(), rr.Class(), rr.Ttl(), rr.RdataCopy()};
}

std::optional<std::string> Record::RdataNameText(size_t index) const {
  // The RDATA is uncompressed, so no pointer can pass the check (they would
  // have to point into a header that is not there).
  if (detail::CheckRdata(rdata.data(), rdata.size(), type, 0, rdata.size()) != detail::Fault::None)
    return std::nullopt;
  std::optional<std::string> found;
  size_t seen = 0;
  detail::WalkRdata(rdata.data(), type, 0, rdata.size(), [&](bool isName, size_t from, size_t) {
    if (isName && seen++ == index)
      found = detail::NameAccess::Make(rdata.data(), rdata.size(), from).ToText();
  });
  return found;
}

std::vector<Record> AnswerRecords(const Message& msg) {
  std::vector<Record> out;
  out.reserve(msg.Head().ancount);
  for (const RecordView& rr : msg.Answers()) out.push_back(Record::From(rr));
  return out;
}

}  // namespace veilgate::dns::wire
