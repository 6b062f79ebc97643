// EDNS0 (RFC 6891): the OPT record of a received message seen as its fields
// and options, and the values a writer needs to add one.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

#include "base/error.h"
#include "dns/wire/bytes.h"
#include "dns/wire/client_subnet.h"

namespace veilgate::dns::wire {

struct EdnsOption {
  uint16_t code = 0;
  std::span<const uint8_t> data;
};

// What goes into an OPT record besides its options.
struct EdnsParams {
  uint16_t payloadSize = 1232;  // the UDP size the sender can take
  uint8_t extendedRcode = 0;    // upper 8 bits of the 12-bit response code
  uint8_t version = 0;
  bool dnssecOk = false;
};

// The options of an OPT record, in order. The reader checked that they tile
// the RDATA exactly; iteration stops at the first short one regardless.
class EdnsOptionIterator {
 public:
  using value_type = EdnsOption;
  using difference_type = std::ptrdiff_t;

  EdnsOptionIterator() = default;
  explicit EdnsOptionIterator(std::span<const uint8_t> rest) : rest_(rest) {}

  EdnsOption operator*() const {
    uint16_t len = detail::Get16(rest_.data() + 2);
    return {detail::Get16(rest_.data()), rest_.subspan(4, len)};
  }
  EdnsOptionIterator& operator++() {
    rest_ = rest_.subspan(4 + detail::Get16(rest_.data() + 2));
    return *this;
  }
  void operator++(int) { ++*this; }
  bool operator==(std::default_sentinel_t) const {
    return rest_.size() < 4 || rest_.size() - 4 < detail::Get16(rest_.data() + 2);
  }

 private:
  std::span<const uint8_t> rest_;
};

struct EdnsOptionRange {
  std::span<const uint8_t> bytes;
  EdnsOptionIterator begin() const { return EdnsOptionIterator(bytes); }
  std::default_sentinel_t end() const { return {}; }
};

// The OPT record of a parsed message: its CLASS is the payload size, its TTL
// the extended response code, version and flags, its RDATA the options.
class EdnsView {
 public:
  EdnsView(uint16_t payloadSize, uint32_t ttl, std::span<const uint8_t> options)
      : payload_(payloadSize), ttl_(ttl), options_(options) {}

  uint16_t PayloadSize() const { return payload_; }
  uint8_t ExtendedRcode() const { return static_cast<uint8_t>(ttl_ >> 24); }
  uint8_t Version() const { return static_cast<uint8_t>(ttl_ >> 16); }
  bool DnssecOk() const { return (ttl_ & 0x8000) != 0; }
  uint16_t Flags() const { return static_cast<uint16_t>(ttl_); }  // DO and the Z bits
  EdnsParams Params() const { return {PayloadSize(), ExtendedRcode(), Version(), DnssecOk()}; }

  std::span<const uint8_t> OptionBytes() const { return options_; }
  EdnsOptionRange Options() const { return {options_}; }
  // The data of the first option with this code.
  std::optional<std::span<const uint8_t>> FindOption(uint16_t code) const;
  // The Client Subnet option: none, a parsed one, or why it is invalid.
  Result<std::optional<ClientSubnet>> Subnet() const;

 private:
  uint16_t payload_;
  uint32_t ttl_;
  std::span<const uint8_t> options_;
};

}  // namespace veilgate::dns::wire
