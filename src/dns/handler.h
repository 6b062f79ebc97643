// DNS question handling: every message the UDP, TCP and DNS-over-TLS
// listeners receive ends here. handleDNS builds the reply fresh (the
// request's ID, opcode, RD and CD, its first question only, no OPT record,
// no name compression), asks the access-control chain about the question
// and answers with the service's own address, with nothing, or with the
// upstream's answer records as they came.
//
// A coroutine header: only the DNS listeners (and tests) include it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "acl/acl.h"
#include "base/error.h"
#include "conf/config.h"
#include "dns/client.h"
#include "dns/pool/udp_pool.h"
#include "dns/upstream_udp.h"
#include "dns/wire/message.h"
#include "dns/wire/writer.h"
#include "log/logger.h"
#include "service/service.h"

namespace veilgate::dns {

// Replies over UDP fit the client's limit: 512 bytes without EDNS, else its
// advertised payload size (never below 512), capped at our own 4096. A reply
// that does not fit goes out truncated (TC set) so the client asks over TCP.
inline constexpr size_t kMinUDPReply = 512;
inline constexpr size_t kMaxUDPReply = 4096;
// Synthetic answers carry the TTL a zone-file line without one gets.
inline constexpr uint32_t kSyntheticTTL = 3600;

// What a listener gives the handler for one message: who asked, room for the
// reply, and a way to send it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The client: the UDP source address, or the remote end of the TCP or TLS
  // connection.
  virtual const acl::Endpoint& RemoteAddr() const = 0;
  // True for UDP, whose replies obey the client's size limit; stream
  // replies may take up to 65535 bytes.
  virtual bool Datagram() const = 0;
  // Room for the reply, at least `atLeast` bytes (the current buffer when it
  // is large enough). It may be the request's own buffer: the reply is
  // written over the request, which the writer reads only up to its first
  // question, rewritten where it stands. A larger buffer is a new one, so
  // the request stays readable.
  virtual std::span<uint8_t> ReplyBuffer(size_t atLeast) = 0;
  // Text scratch that lives as long as the message: the question name as
  // text for the chain and the upstream query.
  virtual std::string& NameText() = 0;
  // Sends one reply (a span inside ReplyBuffer) when the transport can
  // without waiting (a datagram, usually); nothing when it must wait, which
  // WriteMsg then does. Spares a coroutine per UDP reply.
  virtual std::optional<Status> TryWrite(std::span<const uint8_t> /*reply*/) { return std::nullopt; }
  // Sends one reply: a datagram writer retries a full send buffer briefly; a
  // stream writer waits its turn on the connection.
  virtual boost::asio::awaitable<Status> WriteMsg(std::span<const uint8_t> reply) = 0;
};

// The records processQuestion decided on for one question: none, one
// synthetic address record owned by the question name, or the upstream's
// answer records exactly as they came.
class QuestionAnswer {
 public:
  QuestionAnswer() = default;
  static QuestionAnswer Synthetic(uint16_t type, std::span<const uint8_t> address);
  static QuestionAnswer Upstream(Answer answer);
  // The answer records of a response that outlives this object, shown in place.
  static QuestionAnswer UpstreamView(wire::RecordRange records);

  size_t size() const;  // records
  bool empty() const { return size() == 0; }

  // Adds the records to the answer section; fails (the writer "full") at
  // the first record that does not fit. Upstream records the writer refuses
  // for another reason are left out.
  Status WriteTo(wire::Writer& w, const wire::NameView& owner) const;

 private:
  enum class Kind : uint8_t { None, Synthetic, Upstream, UpstreamView };
  Kind kind_ = Kind::None;
  uint16_t type_ = 0;
  uint8_t addressSize_ = 0;
  std::array<uint8_t, 16> address_{};
  Answer upstream_;
  wire::RecordRange view_{wire::RecordIterator(), 0};
};

// How a listener takes the bytes of one message.
enum class Intake : uint8_t {
  Handle,        // a request: hand it to handleDNS
  FormErr,       // the header reads but the rest does not: answer FORMERR
  DropShort,     // shorter than a header: nothing to answer
  DropResponse,  // a response (QR set): never answered, so two servers cannot loop
};

// How StartForward went.
enum class Forward : uint8_t {
  Started,      // the query is out; its Done follows
  Failed,       // an upstream failure at once (past a cap, a send error): reply with ForwardedReply
  Unavailable,  // the upstream needs handleDNS (not plain UDP to a fixed address)
};

class Handler {
 public:
  // Reads the public addresses once: Config does not change after start-up.
  Handler(const service::Service& service, log::Logger logger);

  // Sorts one received message: the parsed request for Handle, the reason
  // for FormErr. Counts (and logs at debug level) what is dropped.
  Intake Admit(std::span<const uint8_t> bytes, const acl::Endpoint& from,
               std::optional<wire::Message>& request) const;

  // The FORMERR reply to a message Admit refused, written over the
  // message's own bytes (it is never longer): the header echoed (ID, opcode,
  // RD and CD for QUERY) with QR set and FORMERR, and the first question when
  // it can be read.
  std::span<const uint8_t> FormErrReply(std::span<uint8_t> message) const;

  // Answers one request through `w` (see the file comment). `decided`: the
  // chain's decision AnswerAtOnce made, with the name text left in `w`.
  boost::asio::awaitable<void> handleDNS(ResponseWriter& w, const wire::Message& request,
                                         std::optional<acl::Decision> decided = std::nullopt) const;

  // The reply to a request that needs no upstream query (a name answered
  // with our own address, a rejected one, no question, another opcode),
  // written into w.ReplyBuffer without a coroutine, for the caller to send.
  // Nothing when the question goes upstream: `upstream` then holds the
  // chain's decision for handleDNS; nothing as well, with `upstream` empty,
  // when the reply could not be built (logged).
  std::optional<std::span<const uint8_t>> AnswerAtOnce(ResponseWriter& w, const wire::Message& request,
                                                       std::optional<acl::Decision>& upstream) const;

  // For a question AnswerAtOnce left to the upstream (the name text still
  // in `w`): starts its upstream query through the UDP pool without a
  // coroutine, on the loop of `ex`. `q.Done` then gives ForwardedReply the
  // outcome. Counts and logs as processQuestion does.
  Forward StartForward(PooledQuery& q, ResponseWriter& w, const wire::Message& request,
                       const boost::asio::any_io_executor& ex) const;

  // The reply to a request whose question StartForward sent: the response's
  // answer records, or none when the query failed. Nothing when the reply
  // could not be built (logged).
  std::optional<std::span<const uint8_t>> ForwardedReply(ResponseWriter& w, const wire::Message& request,
                                                         const Result<const wire::Message*>& response) const;

  // A forwarded question whose response came truncated: the same query
  // (`query`, kept by the caller) over the upstream's stream transport, then
  // the reply as handleDNS writes it.
  boost::asio::awaitable<void> RetryOverStream(ResponseWriter& w, const wire::Message& request,
                                               std::span<const uint8_t> query) const;

  // One question: counts it, runs what `decision` asks for, and returns the
  // answer records, or the error of a synthetic address that does not parse
  // or of the upstream query. `klass` is not used.
  boost::asio::awaitable<Result<QuestionAnswer>> processQuestion(std::string_view name, uint16_t type,
                                                                 uint16_t klass,
                                                                 acl::Decision decision) const;

  const log::Logger& Logger() const { return logger_; }

  // Messages dropped before handling, for tests and diagnostics.
  uint64_t DroppedShort() const { return droppedShort_.load(std::memory_order_relaxed); }
  uint64_t DroppedResponses() const { return droppedResponses_.load(std::memory_order_relaxed); }
  uint64_t FormErrs() const { return formErrs_.load(std::memory_order_relaxed); }

 private:
  // processQuestion's answer when it needs no upstream query; nothing (and
  // nothing counted) for a question that goes upstream.
  std::optional<Result<QuestionAnswer>> localAnswer(std::string_view name, uint16_t type,
                                                    acl::Decision decision) const;
  // The reply to `request` with `answer` in w's reply buffer; nothing when
  // it cannot be built (logged).
  std::optional<std::span<const uint8_t>> reply(ResponseWriter& w, const wire::Message& request,
                                                const QuestionAnswer& answer) const;
  // Builds the reply into `out`; `truncated` tells that the answer did not
  // fit and was left out with TC set.
  Result<std::span<const uint8_t>> buildReply(std::span<uint8_t> out, const wire::Message& request,
                                              const QuestionAnswer& answer, bool& truncated) const;

  const service::Service& service_;
  const conf::Config& config_;
  log::Logger logger_;
  // The public addresses as record data; empty when the text does not parse.
  std::optional<std::array<uint8_t, 4>> publicV4_;
  std::optional<std::array<uint8_t, 16>> publicV6_;

  mutable std::atomic<uint64_t> droppedShort_{0};
  mutable std::atomic<uint64_t> droppedResponses_{0};
  mutable std::atomic<uint64_t> formErrs_{0};
};

}  // namespace veilgate::dns
