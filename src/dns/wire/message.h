// The reader: a received DNS message checked once, whole, and then seen
// through views into its bytes. Nothing is allocated; names keep the letter
// case they arrived in; every view stays valid while the bytes do.
//
//   auto msg = Message::Parse(datagram);
//   if (!msg) return drop(msg.error());          // why: NeedMore or Malformed
//   for (QuestionView q : msg->Questions()) ...
//   for (RecordView rr : msg->Answers()) writer.AddRecord(Section::Answer, rr);
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "dns/wire/constants.h"
#include "dns/wire/edns.h"
#include "dns/wire/header.h"
#include "dns/wire/name.h"
#include "dns/wire/rdata_layout.h"

namespace veilgate::dns::wire {

struct QuestionView {
  NameView name;
  uint16_t type = 0;
  uint16_t klass = 0;
};

// One piece of a record's RDATA: opaque bytes, or a name (which the writer
// writes uncompressed).
struct RdataField {
  bool isName = false;
  std::span<const uint8_t> bytes;  // when !isName
  NameView name;                   // when isName
};

// A resource record inside a parsed message.
class RecordView {
 public:
  NameView Owner() const { return detail::NameAccess::Make(msg_, size_, ownerOffset_); }
  uint16_t Type() const { return type_; }
  uint16_t Class() const { return klass_; }
  uint32_t Ttl() const { return ttl_; }
  wire::Section Section() const { return section_; }
  bool IsOpt() const { return type_ == kTypeOPT; }

  // The RDATA as it sits in the message (names possibly compressed).
  std::span<const uint8_t> RawRdata() const { return {msg_ + rdataOffset_, rdataSize_}; }

  // Calls f(const RdataField&) for each piece of the RDATA in order: names
  // of the types that may be compressed (see rdata_layout.h) as names, all
  // else as bytes. Empty RDATA yields nothing.
  template <class F>
  void ForEachRdataField(F&& f) const;

  // Size of the RDATA with every name written uncompressed.
  size_t RdataWireSize() const;
  // Writes the uncompressed RDATA; returns its size, or nothing when `out`
  // is shorter than RdataWireSize().
  std::optional<size_t> CopyRdataTo(std::span<uint8_t> out) const;
  std::vector<uint8_t> RdataCopy() const;
  // The index-th name inside the RDATA (CNAME target, MX exchange, the SOA
  // MNAME and RNAME...), or nothing.
  std::optional<NameView> RdataName(size_t index = 0) const;

 private:
  friend class RecordIterator;
  friend class Message;
  const uint8_t* msg_ = nullptr;
  uint16_t size_ = 0;
  uint16_t ownerOffset_ = 0;
  uint16_t type_ = 0;
  uint16_t klass_ = 0;
  uint32_t ttl_ = 0;
  uint16_t rdataOffset_ = 0;
  uint16_t rdataSize_ = 0;
  wire::Section section_ = wire::Section::Answer;
};

// Walks a section of a message that Parse accepted.
class QuestionIterator {
 public:
  using value_type = QuestionView;
  using difference_type = std::ptrdiff_t;
  QuestionIterator() = default;
  QuestionIterator(const uint8_t* msg, size_t size, size_t offset, size_t count)
      : msg_(msg), size_(size), offset_(offset), left_(count) {}
  QuestionView operator*() const;
  QuestionIterator& operator++();
  void operator++(int) { ++*this; }
  bool operator==(std::default_sentinel_t) const { return left_ == 0; }

 private:
  const uint8_t* msg_ = nullptr;
  size_t size_ = 0, offset_ = 0, left_ = 0;
};

class RecordIterator {
 public:
  using value_type = RecordView;
  using difference_type = std::ptrdiff_t;
  RecordIterator() = default;
  RecordIterator(const uint8_t* msg, size_t size, size_t offset, size_t count, Section section);
  RecordView operator*() const { return cur_; }
  const RecordView* operator->() const { return &cur_; }
  RecordIterator& operator++();
  void operator++(int) { ++*this; }
  bool operator==(std::default_sentinel_t) const { return left_ == 0; }

 private:
  void load();
  RecordView cur_;
  size_t next_ = 0, left_ = 0;
};

struct QuestionRange {
  QuestionIterator first;
  size_t count;
  QuestionIterator begin() const { return first; }
  std::default_sentinel_t end() const { return {}; }
  size_t size() const { return count; }
};

struct RecordRange {
  RecordIterator first;
  size_t count;
  RecordIterator begin() const { return first; }
  std::default_sentinel_t end() const { return {}; }
  size_t size() const { return count; }
};

struct ParseOptions {
  // Bytes after the last record are refused (Malformed) unless allowed;
  // Message::TrailingBytes() tells how many there were.
  bool allowTrailingBytes = false;
};

class Message {
 public:
  // Checks the whole message: header, every question and record, names with
  // bounded decompression, the RDATA layout of types that hold names, the OPT
  // record (only in the additional section, root owner, at most one, options
  // tiling its RDATA). Errors read "dns message: answer 2: owner name:
  // compression pointer does not point backwards", with kind NeedMore when
  // the bytes ended early and Malformed otherwise.
  static Result<Message> Parse(std::span<const uint8_t> wire, ParseOptions options = {});

  const Header& Head() const { return head_; }
  std::span<const uint8_t> Wire() const { return wire_; }
  size_t Size() const { return end_; }  // bytes up to the end of the last record
  size_t TrailingBytes() const { return wire_.size() - end_; }

  QuestionRange Questions() const;
  std::optional<QuestionView> FirstQuestion() const;
  RecordRange Answers() const { return Records(Section::Answer); }
  RecordRange Authority() const { return Records(Section::Authority); }
  RecordRange Additional() const { return Records(Section::Additional); }  // OPT included
  RecordRange Records(Section s) const;

  std::optional<EdnsView> Edns() const;
  // The 12-bit response code: the header's 4 bits plus the OPT record's 8.
  uint16_t FullRcode() const;

 private:
  std::span<const uint8_t> wire_;
  Header head_;
  uint16_t start_[4] = {};  // offset of each section
  uint16_t end_ = 0;
  uint16_t optOffset_ = 0;  // offset of the OPT record, 0 when there is none
};

// ---- inline ----

template <class F>
void RecordView::ForEachRdataField(F&& f) const {
  detail::WalkRdata(msg_, type_, rdataOffset_, size_t{rdataOffset_} + rdataSize_,
                    [&](bool isName, size_t from, size_t to) {
                      if (isName)
                        f(RdataField{true, {}, detail::NameAccess::Make(msg_, size_, from)});
                      else
                        f(RdataField{false, std::span<const uint8_t>(msg_ + from, to - from), NameView()});
                    });
}

}  // namespace veilgate::dns::wire
