#include "dns/handler.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/quote.h"
#include "dns/wire/bytes.h"
#include "dns/wire/constants.h"
#include "dns/wire/header.h"
#include "metrics/metrics.h"
#include "net/ip.h"

namespace veilgate::dns {
namespace {

namespace asio = boost::asio;

void inc(metrics::Counter* c) {
  if (c) c->Inc();
}

// The text of a public address as a zone-file line would read it: blanks
// around it are only separators there.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The record data of an A (IPv4) or AAAA (IPv6) line with this address;
// nothing when the line would not parse: an empty text, the other family,
// or a zone suffix, which address records cannot carry.
template <size_t N>
std::optional<std::array<uint8_t, N>> addressRdata(std::string_view text) {
  auto ip = net::IP::Parse(trimBlanks(text));
  if (!ip || ip->Size() != N || !ip->Zone().empty()) return std::nullopt;
  std::array<uint8_t, N> out;
  std::copy_n(ip->Bytes(), N, out.begin());
  return out;
}

// The reply size a UDP client takes: its EDNS payload size (512 without
// EDNS), never below 512 and never above what we send over UDP at all.
size_t udpLimit(const wire::Message& request) {
  auto edns = request.Edns();
  if (!edns) return kMinUDPReply;
  return std::clamp<size_t>(edns->PayloadSize(), kMinUDPReply, kMaxUDPReply);
}

// The first question's name, type and class read without the full reader,
// for a FORMERR reply: an uncompressed name (a first question's name cannot
// point anywhere) followed by its four bytes; nothing when they are not all
// there.
struct RawQuestion {
  wire::NameView name;
  uint16_t type;
  uint16_t klass;
};

std::optional<RawQuestion> readFirstQuestion(std::span<const uint8_t> msg) {
  size_t pos = wire::kHeaderSize;
  for (;;) {
    if (pos >= msg.size()) return std::nullopt;
    uint8_t len = msg[pos];
    if (len == 0) break;
    if ((len & 0xC0) != 0) return std::nullopt;
    pos += size_t{len} + 1;
  }
  ++pos;  // the root label
  if (pos + 4 > msg.size()) return std::nullopt;
  auto name = wire::NameView::FromWire(msg.subspan(wire::kHeaderSize, pos - wire::kHeaderSize));
  if (!name) return std::nullopt;
  return RawQuestion{*name, wire::detail::Get16(msg.data() + pos), wire::detail::Get16(msg.data() + pos + 2)};
}

// Upstream records as they came; one the writer refuses for another reason
// than room is left out.
Status writeRecords(wire::Writer& w, const wire::RecordRange& records) {
  for (const wire::RecordView& rr : records) {
    if (auto st = w.AddRecord(wire::Section::Answer, rr); !st && w.Full()) return st;
  }
  return Ok();
}

// The info line of a passed-through answer, from one scratch line per
// thread: no allocation per answer.
void logOrigin(const log::Logger& logger, std::string_view name) {
  if (!log::Logger::Enabled(log::Level::Info)) return;
  thread_local std::string line;
  line.assign("returned origin address for fqdn ");
  line.append(name);
  VG_INFO(logger, line);
}

}  // namespace

// ---- QuestionAnswer ----

QuestionAnswer QuestionAnswer::Synthetic(uint16_t type, std::span<const uint8_t> address) {
  QuestionAnswer a;
  a.kind_ = Kind::Synthetic;
  a.type_ = type;
  a.addressSize_ = static_cast<uint8_t>(std::min(address.size(), a.address_.size()));
  std::copy_n(address.begin(), a.addressSize_, a.address_.begin());
  return a;
}

QuestionAnswer QuestionAnswer::Upstream(Answer answer) {
  QuestionAnswer a;
  a.kind_ = Kind::Upstream;
  a.upstream_ = std::move(answer);
  return a;
}

QuestionAnswer QuestionAnswer::UpstreamView(wire::RecordRange records) {
  QuestionAnswer a;
  a.kind_ = Kind::UpstreamView;
  a.view_ = records;
  return a;
}

size_t QuestionAnswer::size() const {
  switch (kind_) {
    case Kind::Synthetic:
      return 1;
    case Kind::Upstream:
      return upstream_.size();
    case Kind::UpstreamView:
      return view_.size();
    case Kind::None:
      break;
  }
  return 0;
}

Status QuestionAnswer::WriteTo(wire::Writer& w, const wire::NameView& owner) const {
  switch (kind_) {
    case Kind::None:
      return Ok();
    case Kind::Synthetic:
      return w.AddRecord(wire::Section::Answer, owner, type_, wire::kClassIN, kSyntheticTTL,
                         std::span<const uint8_t>(address_.data(), addressSize_));
    case Kind::Upstream:
      return writeRecords(w, upstream_.Records());
    case Kind::UpstreamView:
      return writeRecords(w, view_);
  }
  return Ok();
}

// ---- Handler ----

Handler::Handler(const service::Service& service, log::Logger logger)
    : service_(service),
      config_(service.Config),
      logger_(std::move(logger)),
      publicV4_(addressRdata<4>(config_.PublicIPv4)),
      publicV6_(addressRdata<16>(config_.PublicIPv6)) {}

Intake Handler::Admit(std::span<const uint8_t> bytes, const acl::Endpoint& from,
                      std::optional<wire::Message>& request) const {
  if (bytes.size() < wire::kHeaderSize) {
    droppedShort_.fetch_add(1, std::memory_order_relaxed);
    VG_DEBUG(logger_, "dropped DNS message shorter than a header", log::kv("bytes", bytes.size()),
             log::kv("client", from.String()));
    return Intake::DropShort;
  }
  if (wire::DecodeHeader(bytes.data()).qr) {
    droppedResponses_.fetch_add(1, std::memory_order_relaxed);
    VG_DEBUG(logger_, "dropped DNS response sent as a request", log::kv("client", from.String()));
    return Intake::DropResponse;
  }
  // Bytes after the last record are ignored, as most servers do.
  auto msg = wire::Message::Parse(bytes, {.allowTrailingBytes = true});
  if (!msg) {
    formErrs_.fetch_add(1, std::memory_order_relaxed);
    VG_DEBUG(logger_, "answering FORMERR to a malformed DNS message", log::err(msg.error()),
             log::kv("client", from.String()));
    return Intake::FormErr;
  }
  request.emplace(*msg);
  return Intake::Handle;
}

std::span<const uint8_t> Handler::FormErrReply(std::span<uint8_t> message) const {
  const wire::Header in = wire::DecodeHeader(message.data());
  wire::Header h;
  h.id = in.id;
  h.qr = true;
  h.opcode = in.opcode;
  if (in.opcode == wire::kOpcodeQuery) {
    h.rd = in.rd;
    h.cd = in.cd;
  }
  h.rcode = wire::kRcodeFormErr;
  std::optional<RawQuestion> q;
  if (in.qdcount > 0) q = readFirstQuestion(message);
  // The question is copied onto itself; the reply is never longer than the
  // bytes it came from.
  wire::Writer w(message, h);
  if (q) (void)w.AddQuestion(q->name, q->type, q->klass);
  return w.Finish();
}

std::optional<std::span<const uint8_t>> Handler::AnswerAtOnce(ResponseWriter& w, const wire::Message& request,
                                                              std::optional<acl::Decision>& upstream) const {
  upstream.reset();
  const std::optional<wire::QuestionView> question = request.FirstQuestion();
  QuestionAnswer answer;
  if (request.Head().opcode == wire::kOpcodeQuery && question) {
    std::string& name = w.NameText();
    name.clear();
    question->name.AppendText(name);
    acl::ConnInfo info;
    info.SrcIP = w.RemoteAddr();
    info.Domain = name;
    if (auto decided = acl::MakeDecision(info, service_.ACL); !decided) {
      VG_ERROR(logger_, "ACL decision failed", log::err(decided.error()));
    } else {
      auto local = localAnswer(name, question->type, info.Decision);
      if (!local) {
        upstream = info.Decision;
        return std::nullopt;
      }
      if (*local) answer = std::move(**local);
    }
  }
  return reply(w, request, answer);
}

asio::awaitable<void> Handler::handleDNS(ResponseWriter& w, const wire::Message& request,
                                         std::optional<acl::Decision> decided) const {
  const std::optional<wire::QuestionView> question = request.FirstQuestion();
  QuestionAnswer answer;
  if (request.Head().opcode == wire::kOpcodeQuery && question) {
    std::string& name = w.NameText();
    acl::ConnInfo info;
    bool decidedOK = true;
    if (decided) {
      // AnswerAtOnce decided already and left the name text in place.
      info.Decision = *decided;
    } else {
      name.clear();
      question->name.AppendText(name);
      info.SrcIP = w.RemoteAddr();
      info.Domain = name;
      if (auto made = acl::MakeDecision(info, service_.ACL); !made) {
        VG_ERROR(logger_, "ACL decision failed", log::err(made.error()));
        decidedOK = false;
      }
    }
    if (decidedOK) {
      if (auto records = co_await processQuestion(name, question->type, question->klass, info.Decision))
        answer = std::move(*records);
    }
  }
  auto out = reply(w, request, answer);
  if (!out) co_return;
  std::optional<Status> sent = w.TryWrite(*out);
  if (!sent) sent = co_await w.WriteMsg(*out);
  if (!*sent) VG_ERROR(logger_, "failed to write DNS response", log::err(sent->error()));
}

std::optional<std::span<const uint8_t>> Handler::reply(ResponseWriter& w, const wire::Message& request,
                                                       const QuestionAnswer& answer) const {
  // The request's OPT record is read before the reply is written over it.
  const size_t limit = w.Datagram() ? udpLimit(request) : wire::kMaxMessageSize;
  bool truncated = false;
  std::span<uint8_t> out = w.ReplyBuffer(0);
  auto built = buildReply(out.first(std::min(out.size(), limit)), request, answer, truncated);
  if (built && truncated && out.size() < limit) {
    // A stream reply larger than the pooled buffer: build it again in a
    // buffer of its own rather than truncate.
    out = w.ReplyBuffer(limit);
    built = buildReply(out.first(limit), request, answer, truncated);
  }
  if (!built) {
    VG_ERROR(logger_, "failed to write DNS response", log::err(built.error()));
    return std::nullopt;
  }
  return *built;
}

Result<std::span<const uint8_t>> Handler::buildReply(std::span<uint8_t> out, const wire::Message& request,
                                                     const QuestionAnswer& answer, bool& truncated) const {
  truncated = false;
  auto w = wire::StartReply(out, request);
  if (!w) return std::unexpected(std::move(w.error()));
  if (request.Head().opcode != wire::kOpcodeQuery) {
    w->Head().rcode = wire::kRcodeNotImp;
    return w->Finish();
  }
  auto question = request.FirstQuestion();
  if (question && !answer.empty()) {
    const auto mark = w->Checkpoint();
    if (!answer.WriteTo(*w, question->name)) {
      // No partial answer: a client that ignores TC would take it for the
      // whole set. Empty and truncated sends it over TCP instead.
      w->Rollback(mark);
      w->Head().tc = true;
      truncated = true;
    }
  }
  return w->Finish();
}

std::optional<Result<QuestionAnswer>> Handler::localAnswer(std::string_view name, uint16_t type,
                                                           acl::Decision decision) const {
  if (decision == acl::kAccept || decision == acl::kProxyIP || decision == acl::kOverride) {
    inc(service_.ReceivedDNS);
    inc(service_.ProxiedDNS);
    if (log::Logger::Enabled(log::Level::Info)) {
      // One scratch line per thread: no allocation per answer.
      thread_local std::string line;
      line.assign("returned veilgate address for domain ");
      line.append(name);
      VG_INFO(logger_, line);
    }
    if (type == wire::kTypeA) {
      if (!publicV4_) return Failf("invalid IPv4 address {}", Quote(config_.PublicIPv4));
      return QuestionAnswer::Synthetic(type, *publicV4_);
    }
    if (type == wire::kTypeAAAA && !config_.PublicIPv6.empty()) {
      if (!publicV6_) return Failf("invalid IPv6 address {}", Quote(config_.PublicIPv6));
      return QuestionAnswer::Synthetic(type, *publicV6_);
    }
    return QuestionAnswer();
  }
  if (decision == acl::kReject) {
    inc(service_.ReceivedDNS);
    VG_DEBUG(logger_, fmt::format("rejected request for domain {}", name));
    return QuestionAnswer();
  }
  return std::nullopt;
}

asio::awaitable<Result<QuestionAnswer>> Handler::processQuestion(std::string_view name, uint16_t type,
                                                                 uint16_t /*klass*/,
                                                                 acl::Decision decision) const {
  if (auto local = localAnswer(name, type, decision)) co_return std::move(*local);
  inc(service_.ReceivedDNS);
  VG_DEBUG(logger_, fmt::format("perform external query for domain {}", name));
  if (!service_.DNSClient) co_return Fail("dns client is not initialized");
  auto upstream = co_await service_.DNSClient->PerformExternalAQuery(name, type);
  if (!upstream) co_return std::unexpected(std::move(upstream.error()));
  logOrigin(logger_, name);
  co_return QuestionAnswer::Upstream(std::move(*upstream));
}

Forward Handler::StartForward(PooledQuery& q, ResponseWriter& w, const wire::Message& request,
                              const asio::any_io_executor& ex) const {
  const UDPRoute* route = service_.DNSClient && service_.DNSClient->Resolver
                              ? service_.DNSClient->Resolver->DirectUDP()
                              : nullptr;
  const std::optional<wire::QuestionView> question = request.FirstQuestion();
  if (!route || !question) return Forward::Unavailable;
  inc(service_.ReceivedDNS);
  VG_DEBUG(logger_, fmt::format("perform external query for domain {}", w.NameText()));
  if (!q.query.Build(question->name, question->type, route->ednsPayload)) return Forward::Failed;
  if (!route->pool->Start(ex, route->ip, route->port, q, route->timeout)) return Forward::Failed;
  return Forward::Started;
}

std::optional<std::span<const uint8_t>> Handler::ForwardedReply(
    ResponseWriter& w, const wire::Message& request, const Result<const wire::Message*>& response) const {
  // A failed query is answered as processQuestion's error is: no records.
  if (!response) return reply(w, request, QuestionAnswer());
  logOrigin(logger_, w.NameText());
  return reply(w, request, QuestionAnswer::UpstreamView((*response)->Answers()));
}

asio::awaitable<void> Handler::RetryOverStream(ResponseWriter& w, const wire::Message& request,
                                               std::span<const uint8_t> query) const {
  QuestionAnswer answer;
  const UDPRoute* route = service_.DNSClient && service_.DNSClient->Resolver
                              ? service_.DNSClient->Resolver->DirectUDP()
                              : nullptr;
  if (route && route->stream) {
    auto response = co_await route->stream->Resolve(query);
    if (response) {
      if (auto parsed = Answer::FromResponse(std::move(*response))) {
        logOrigin(logger_, w.NameText());
        answer = QuestionAnswer::Upstream(std::move(*parsed));
      }
    }
  }
  auto out = reply(w, request, answer);
  if (!out) co_return;
  std::optional<Status> sent = w.TryWrite(*out);
  if (!sent) sent = co_await w.WriteMsg(*out);
  if (!*sent) VG_ERROR(logger_, "failed to write DNS response", log::err(sent->error()));
}

}  // namespace veilgate::dns
