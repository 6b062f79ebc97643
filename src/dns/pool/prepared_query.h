// A DNS query made ready for an upstream transport: the ID the wire
// carries, the EDNS payload size written into it, and the check that a
// response answers the query that was sent. Shared by the DNS front end's
// upstream transports and the DoH server's exchange.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "dns/wire/message.h"
#include "dns/wire/name.h"

namespace veilgate::dns {

// A query ID nobody off the path can predict: drawn from OpenSSL's CSPRNG in
// per-thread batches, so it costs no system call per query.
uint16_t RandomQueryID();

// The caller's query made ready for the wire, kept in place (not movable)
// inside the coroutine that sends it: a copy whose ID the transport sets and
// whose OPT record carries the transport's EDNS payload size (one is added
// when the query has none). Small queries live inline; only a query larger
// than the inline room (never one built by DNSClient) goes to the heap.
class PreparedQuery {
 public:
  PreparedQuery() = default;
  PreparedQuery(const PreparedQuery&) = delete;
  PreparedQuery& operator=(const PreparedQuery&) = delete;

  // Checks `query` (it must parse as a DNS message with one question at
  // least) and copies it. `ednsPayload` 0 leaves the EDNS part as it is.
  Status Prepare(std::span<const uint8_t> query, uint16_t ednsPayload);
  // Writes the query DNSClient would build for `name` (taken as it stands
  // on the wire, letter case kept) and `type`: class IN, RD, and an OPT
  // record with `ednsPayload` and the DO bit. The caller's ID is 0.
  Status Build(const wire::NameView& name, uint16_t type, uint16_t ednsPayload);

  uint16_t CallerID() const { return callerID_; }
  uint16_t WireID() const;
  void SetWireID(uint16_t id);

  // The message as it goes on the wire; for stream transports the same bytes
  // behind their 2-byte length prefix (see Framed).
  std::span<const uint8_t> Bytes() const { return Framed().subspan(2); }
  std::span<const uint8_t> Framed() const;

  // Whether `response` answers this query: a response (QR set) with the
  // wire ID and the same first question (name without regard to letter
  // case, type, class). Fails with the reason otherwise.
  Status Matches(const wire::Message& response) const;

 private:
  std::span<uint8_t> storage();

  // Room for a 2-byte frame length and any query DNSClient builds: header,
  // the longest name, type and class, and an OPT record (without options),
  // with margin for a caller's options.
  static constexpr size_t kInline = 2 + 512;
  std::array<uint8_t, kInline> inline_;
  std::vector<uint8_t> heap_;  // only for larger queries
  size_t size_ = 0;            // message bytes after the frame length
  uint16_t callerID_ = 0;
  size_t qnameOffset_ = 0;  // the first question's name (never compressed), in message bytes
  size_t qnameSize_ = 0;
  uint16_t qtype_ = 0;
  uint16_t qclass_ = 0;
};

// Writes `id` into the first two bytes of a message (at least 2 bytes long).
void PutMessageID(std::span<uint8_t> message, uint16_t id);

}  // namespace veilgate::dns
