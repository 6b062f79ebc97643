#include "httpproxy/exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <iterator>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "acl/acl.h"
#include "asio/use_nothrow.h"
#include "base/quote.h"
#include "guard/guards.h"
#include "httpproxy/headers.h"
#include "httpproxy/read_header.h"
#include "httpproxy/response_parser.h"
#include "metrics/metrics.h"
#include "net/dialer.h"
#include "net/error_text.h"

namespace veilgate::httpproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Literals appended as views: a plain literal would be measured (strlen) on every call.
using namespace std::string_view_literals;

namespace {

// A destination may precede its response with a few informational (1xx)
// responses; they are read and dropped.
constexpr int kMaxInformational = 5;

// The port a Host value names, 80 when it names none.
std::string portOf(std::string_view destination) {
  if (auto hp = net::SplitHostPort(destination); hp && !hp->port.empty()) return hp->port;
  return "80";
}

// Go-style operation name of a method in messages: "Get", "Post".
std::string methodOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i)
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  return op;
}

bool methodSendsEmptyLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// A reused connection that the destination closed while it sat idle fails
// the first write or ends before any response byte: the request can go
// again on a new connection, as long as none of its body was consumed.
bool retryable(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// Body framing is written here rather than by Beast's serializer, which
// allocates for every chunk it frames. One piece of a body, as a chunk when
// `chunked`; an empty piece writes nothing.
// `before`, when given, goes out in the same write (the response header);
// `last` ends a chunked body after the piece. Not a coroutine of its own:
// the write is awaited directly in the caller's frame, so a chunk's size
// line is kept in the connection's `sizeLine` while it goes out.
using WriteResult = std::tuple<boost::system::error_code, size_t>;
asio::awaitable<WriteResult> writePiece(tcp::socket& to, std::array<char, 24>& sizeLine, const uint8_t* data,
                                        size_t size, bool chunked, std::string_view before = {},
                                        bool last = false) {
  static constexpr std::string_view kCRLF = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  const bool framed = chunked && size > 0;
  size_t sizeLineLen = 0;
  if (framed)
    sizeLineLen = static_cast<size_t>(
        fmt::format_to_n(sizeLine.data(), sizeLine.size(), "{:x}\r\n", size).out - sizeLine.data());
  const std::array<asio::const_buffer, 5> pieces{
      asio::buffer(before.data(), before.size()), asio::buffer(sizeLine.data(), sizeLineLen),
      asio::buffer(data, size), asio::buffer(kCRLF.data(), framed ? kCRLF.size() : 0),
      asio::buffer(kLastChunk.data(), chunked && last ? kLastChunk.size() : 0)};
  return asio::async_write(to, pieces, use_nothrow);
}

void appendDecimal(std::string& out, uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// "http response with status_code 200 OK", the message of a response's
// line at log level info: put together in a text the thread keeps, with no
// format string to parse and no allocation once warm. A reason of unusual
// length is not kept for the next line.
std::string_view responseMessage(unsigned code, std::string_view reason) {
  thread_local std::string text;
  if (text.capacity() > 4096) std::string().swap(text);
  text.assign("http response with status_code "sv);
  appendDecimal(text, code);
  if (!reason.empty()) {
    text.push_back(' ');
    text.append(reason);
  }
  return text;
}

// Methods whose request may be sent a second time when a reused connection
// turns out closed before any answer; others only if nothing was sent yet.
bool idempotent(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::options ||
         method == http::verb::trace;
}

// How long after its last response a client's own destination connection
// is taken without first checking that it is still open (a peek, one
// system call per request). Within it a destination that closed anyway, or
// sent something unasked, costs a second attempt on a new connection, so
// only a request that may be repeated goes out unchecked. Servers close
// idle connections or time them out after seconds, not within this.
constexpr std::chrono::milliseconds kUncheckedReuse{500};

// The service's dialer, which start-up always sets; a direct dialer otherwise.
net::Dialer& dialerOf(const service::Service& service) {
  static const std::shared_ptr<net::Dialer> direct = std::make_shared<net::DirectDialer>();
  return service.Dialer ? *service.Dialer : *direct;
}

// No shutdown first: the descriptor is this socket's alone, so the close
// ends the connection the same way with one system call less.
void closeQuietly(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

}  // namespace

std::string ErrorCodeText(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_misc_category())
    return net::ErrorText(ec);
  return ec.message();
}

namespace {

// One request's relay: the steps of the handler, in order, with the state
// they share.
class Exchange {
 public:
  Exchange(const ListenerState& listener, ClientConn& client, RequestParser& parser, const RequestLine& line,
           const RequestTimes& times)
      : L_(listener), c_(client), p_(parser), line_(line), t_(times), req_(parser.get()) {}

  // The request's relay from start to end, in a coroutine that holds the
  // steps' shared state itself (no second frame around it).
  static asio::awaitable<bool> Run(const ListenerState& listener, ClientConn& client, RequestParser& parser,
                                   const RequestLine& line, const RequestTimes& times);

 private:
  // Replies made by the relay itself: the message and a newline as plain text.
  asio::awaitable<bool> reply(http::status code, std::string_view message);
  asio::awaitable<bool> badGateway(const Error& why);
  Error forwardError(std::string_view inner) const;

  asio::awaitable<bool> forward(const guard::SelfCheck& check);
  // An open connection to `dialAddr` kept from before: this client's own,
  // else one from the shared pool. No waiting, so no coroutine of its own.
  // `unchecked` tells whether it was taken without the open check.
  std::optional<tcp::socket> reuse(const std::string& dialAddr, bool& unchecked);
  asio::awaitable<Result<tcp::socket>> dial(const std::string& dialAddr);
  // The request header, then a body that is still arriving, piece by piece.
  asio::awaitable<boost::system::error_code> sendStreamed(tcp::socket& up, std::string_view header,
                                                          bool chunked);
  asio::awaitable<boost::system::error_code> readResponseHeader(tcp::socket& up);
  asio::awaitable<bool> relayResponse(tcp::socket& up, bool askGzip, bool& upstreamReusable);
  // Parses the body bytes that arrived with the response header into the
  // input buffer, without reading; returns how many there were.
  Result<size_t> takeBufferedBody();
  // Reads from the destination until the input buffer has body bytes or
  // the response has ended.
  asio::awaitable<boost::system::error_code> readBody(tcp::socket& up);

  uint8_t* inBuf() { return c_.scratch.data(); }
  uint8_t* outBuf() { return c_.scratch.data() + kBodyChunk; }

  const ListenerState& L_;
  ClientConn& c_;
  RequestParser& p_;
  const RequestLine& line_;
  const RequestTimes& t_;
  const http::request<http::buffer_body>& req_;
  bool headerSent_ = false;  // on the current destination connection
  bool bodyStarted_ = false;
  bool continueSent_ = false;
  std::optional<ResponseParser> resp_;
};

asio::awaitable<bool> Exchange::Run(const ListenerState& listener, ClientConn& client, RequestParser& parser,
                                    const RequestLine& line, const RequestTimes& times) {
  Exchange x(listener, client, parser, line, times);
  const auto& req = parser.get();
  const conf::Config& cfg = listener.service.Config;
  // A body still to come must arrive within the read limit; everything
  // else only has to be answered within the write limit.
  client.SetDeadline(parser.is_done() ? times.writeDeadline : times.readDeadline);
  if (listener.service.ReceivedHTTP) listener.service.ReceivedHTTP->Inc();

  acl::ConnInfo info;
  info.SrcIP = acl::Endpoint{client.ip, 0};
  info.Domain = line.host;
  if (auto decided = acl::MakeDecision(info, listener.service.ACL); !decided) {
    VG_ERROR(listener.log, "ACL decision failed", log::err(decided.error()));
    co_return co_await x.reply(http::status::internal_server_error, "Internal Server Error");
  }
  if (info.Decision == acl::kReject || info.Decision == acl::kOriginIP) {
    VG_INFO(listener.log, "rejected request", log::kv("src_ip", client.RemoteText()));
    co_return co_await x.reply(http::status::forbidden, "Could not reach origin server");
  }

  // A kept-alive client names the same destination again and again: the
  // verdict on an address literal stands for it, a name is looked up anew.
  guard::SelfCheck check;
  if (!client.checkedHost.empty() && client.checkedHost == line.host) {
    check = client.checked;
  } else if (auto literal = guard::literalIsSelf(cfg, line.host)) {
    check = *literal;
    client.checkedHost = line.host;
    client.checked = check;
  } else {
    check = co_await guard::dstIsSelf(listener.service, line.host);
  }
  if (check.self) {
    if (!cfg.AllowConnToLocal) {
      VG_WARN(listener.log, "refusing to proxy to veilgate itself or a local address",
              log::kv("host", line.host));
      co_return co_await x.reply(http::status::not_found, "Could not reach origin server");
    }
    if (auto hp = net::SplitHostPort(line.host); hp && guard::isManagementPort(cfg, hp->port)) {
      const std::string dst = check.ip ? check.ip->String() : std::string();
      VG_WARN(listener.log, "refusing to proxy to veilgate's own diagnostic listener",
              log::kv("host", line.host), log::kv("dst", dst));
      co_return co_await x.reply(http::status::not_found, "Could not reach origin server");
    }
  }

  VG_INFO(listener.log, "request received", log::kv("method", std::string_view(req.method_string())),
          log::kv("host", line.host), log::kv("url", std::string_view(req.target())));
  co_return co_await x.forward(check);
}

asio::awaitable<bool> Exchange::reply(http::status code, std::string_view message) {
  // A body the client still has to send would be read as the next request.
  const bool keep = req_.keep_alive() && p_.is_done();
  const bool head = req_.method() == http::verb::head;
  http::response<http::string_body> res;
  res.version(11);
  res.result(code);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::date, HTTPDate(std::chrono::system_clock::now()));
  if (!head) res.body().assign(message).push_back('\n');
  res.content_length(message.size() + 1);
  res.keep_alive(keep);
  if (keep && req_.version() == 10) res.set(http::field::connection, "keep-alive");
  // Past the write limit nothing more reaches the client.
  c_.SetDeadline(t_.writeDeadline);
  if (c_.Expired()) co_return false;
  boost::system::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> sr(res);
    std::tie(ec, std::ignore) = co_await http::async_write_header(c_.socket, sr, use_nothrow);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(c_.socket, res, use_nothrow);
  }
  co_return keep && !ec;
}

Error Exchange::forwardError(std::string_view inner) const {
  std::string url = "http://" + line_.host + line_.target;
  return Error(fmt::format("{} {}: {}", methodOp(req_.method_string()), Quote(url), inner));
}

asio::awaitable<bool> Exchange::badGateway(const Error& why) {
  VG_ERROR(L_.log, "failed to forward HTTP request", log::err(why), log::kv("host", line_.host));
  co_return co_await reply(http::status::bad_gateway, "Bad Gateway");
}

asio::awaitable<bool> Exchange::forward(const guard::SelfCheck& check) {
  if (line_.host.empty()) co_return co_await badGateway(forwardError("http: no Host in request URL"));

  // Where the connection goes. Directly: to the address the guard checked,
  // never to a second, unchecked lookup of the name. Through the SOCKS5
  // proxy: the name as the client gave it, for the proxy to resolve.
  // Kept alive, a client asks for the same destination again and again:
  // the address text of its last request is reused.
  const bool viaProxy = dialerOf(L_.service).GetKind() == net::Dialer::Kind::Socks5;
  if (!viaProxy && !check.ip) {
    std::string hostStorage;
    co_return co_await badGateway(
        forwardError(fmt::format("lookup {}: name did not resolve through the upstream resolver",
                                 net::HostOf(line_.host, hostStorage))));
  }
  if (c_.dialAddr.empty() || c_.dialFor != line_.host || (!viaProxy && c_.dialIP != *check.ip)) {
    std::string hostStorage;
    const std::string_view host = net::HostOf(line_.host, hostStorage);
    const std::string port = portOf(line_.host);
    c_.dialAddr = net::JoinHostPort(viaProxy ? std::string(host) : check.ip->String(), port);
    c_.dialFor = line_.host;
    if (!viaProxy) c_.dialIP = *check.ip;
  }
  const std::string& dialAddr = c_.dialAddr;

  c_.scratch.Take(2 * kBodyChunk);
  // A parser reads no more than its buffer's free room: without this it
  // would go on reading the body in pieces as small as the header was.
  c_.upstreamBuffer.reserve(kBodyChunk);
  c_.buffer.reserve(kBodyChunk);

  // The request header goes on the wire as written here: no header object
  // and no serializer in between.
  const bool askGzip = WantsGzip(req_, req_.method_string());
  RequestTexts& texts = c_.texts.Get();
  std::string& out = texts.requestHeader;
  out.assign(req_.method_string());
  out.push_back(' ');
  out.append(line_.target);
  out.append(" HTTP/1.1\r\n"sv);
  AppendField(out, "Host", line_.host);
  AppendRequestHeaders(req_, out, askGzip);
  bool hasBody = false;
  const bool chunkedBody = req_.chunked();
  if (chunkedBody) {
    AppendField(out, "Transfer-Encoding", "chunked");
    hasBody = true;
  } else if (auto len = p_.content_length();
             len && (*len > 0 || methodSendsEmptyLength(req_.method_string()))) {
    out.append("Content-Length: "sv);
    appendDecimal(out, *len);
    out.append("\r\n"sv);
    hasBody = true;
  }
  const bool closeAfter = !req_.keep_alive();
  if (closeAfter) AppendField(out, "Connection", "close");
  out.append("\r\n"sv);

  std::optional<tcp::socket> up;
  for (int attempt = 0;; ++attempt) {
    // A second attempt always dials.
    c_.upstream = nullptr;
    bool unchecked = false;
    std::optional<tcp::socket> idle = attempt == 0 ? reuse(dialAddr, unchecked) : std::nullopt;
    const bool reused = idle.has_value();
    if (reused) {
      up.emplace(std::move(*idle));
    } else {
      auto sock = co_await dial(dialAddr);
      if (!sock) co_return co_await badGateway(forwardError(sock.error().Message()));
      up.emplace(std::move(*sock));
    }
    c_.upstream = &*up;
    c_.upstreamBuffer.clear();
    headerSent_ = false;

    boost::system::error_code ec;
    if (!hasBody || p_.is_done()) {
      // The whole request in one write; a chunked body that has fully
      // arrived with the header still needs its last chunk.
      ec = std::get<0>(
          co_await writePiece(*up, c_.sizeLine, nullptr, 0, chunkedBody, out, /*last=*/chunkedBody));
      if (!ec) headerSent_ = true;
    } else {
      ec = co_await sendStreamed(*up, out, chunkedBody);
    }
    if (!ec) {
      c_.SetDeadline(t_.writeDeadline);
      ec = co_await readResponseHeader(*up);
    }
    if (!ec) break;
    const bool mayRepeat = !headerSent_ || (idempotent(req_.method()) && p_.is_done() && !bodyStarted_);
    // Unchecked, a connection may also fail by bytes it sent unasked while
    // idle, which do not parse as this request's response: any failure of
    // it counts as a closed connection.
    if (reused && mayRepeat && !c_.timedOut && (retryable(ec) || unchecked)) continue;
    c_.upstream = nullptr;
    co_return co_await badGateway(forwardError(c_.FailureText(ec)));
  }

  bool upstreamReusable = false;
  const bool keepClient = co_await relayResponse(*up, askGzip, upstreamReusable);
  c_.upstream = nullptr;
  if (upstreamReusable && !closeAfter && c_.upstreamBuffer.size() == 0 && !c_.timedOut) {
    c_.kept.emplace(std::move(*up));
    c_.keptKey = dialAddr;
    c_.keptSince = Clock::now();
  } else {
    closeQuietly(*up);
  }
  co_return keepClient;
}

std::optional<tcp::socket> Exchange::reuse(const std::string& dialAddr, bool& unchecked) {
  if (c_.kept) {
    std::optional<tcp::socket> kept = std::exchange(c_.kept, std::nullopt);
    if (c_.keptKey != dialAddr) {
      L_.pool->Put(c_.keptKey, std::move(*kept));
    } else if (idempotent(req_.method()) && p_.is_done() && Clock::now() - c_.keptSince < kUncheckedReuse) {
      unchecked = true;
      return kept;
    } else if (LooksOpen(*kept)) {
      return kept;
    } else {
      closeQuietly(*kept);
    }
  }
  return L_.pool->Get(dialAddr, c_.socket.get_executor());
}

asio::awaitable<Result<tcp::socket>> Exchange::dial(const std::string& dialAddr) {
  // The dial shares the response's time budget: past it, nobody would be
  // listening for the answer.
  const auto left = std::max<Clock::duration>(t_.writeDeadline - Clock::now(), std::chrono::milliseconds(1));
  auto dialed = co_await dialerOf(L_.service)
                    .Dial(c_.socket.get_executor(), dialAddr, net::DialOptions{.connectTimeout = left});
  if (dialed) {
    boost::system::error_code ignored;
    dialed->set_option(tcp::no_delay(true), ignored);
  }
  co_return dialed;
}

asio::awaitable<boost::system::error_code> Exchange::sendStreamed(tcp::socket& up, std::string_view header,
                                                                  bool chunked) {
  if (auto hec = std::get<0>(co_await writePiece(up, c_.sizeLine, nullptr, 0, false, header)); hec)
    co_return hec;
  headerSent_ = true;

  // A client waiting for "100 Continue" sends its body only after it.
  if (!continueSent_ && req_.version() >= 11 &&
      EqualsIgnoreCase(FirstValue(req_, "Expect"), "100-continue")) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [cec, cn] = co_await asio::async_write(c_.socket, asio::buffer(kContinue), use_nothrow);
    if (cec) co_return cec;
  }

  while (!p_.is_done()) {
    p_.get().body().data = inBuf();
    p_.get().body().size = kBodyChunk;
    auto [ec, n] = co_await http::async_read_some(c_.socket, c_.buffer, p_, use_nothrow);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
    bodyStarted_ = true;
    if (auto wec = std::get<0>(
            co_await writePiece(up, c_.sizeLine, inBuf(), kBodyChunk - p_.get().body().size, chunked));
        wec)
      co_return wec;
  }
  if (chunked)
    co_return std::get<0>(co_await writePiece(up, c_.sizeLine, nullptr, 0, true, {}, /*last=*/true));
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> Exchange::readResponseHeader(tcp::socket& up) {
  for (int informational = 0;; ++informational) {
    resp_.emplace(c_.texts.Get().responseFields, req_.method() == http::verb::head, kMaxResponseHeaderBytes);
    const auto ec = co_await ReadHeader(up, c_.upstreamBuffer, *resp_);
    if (ec) co_return ec;
    const unsigned code = resp_->Status();
    if (code < 100 || code >= 200 || code == 101) co_return ec;
    if (informational >= kMaxInformational) co_return http::error::bad_status;
  }
}

asio::awaitable<bool> Exchange::relayResponse(tcp::socket& up, bool askGzip, bool& upstreamReusable) {
  const ResponseFields& src = resp_->Fields();
  const unsigned code = resp_->Status();
  const std::string_view reason = resp_->Reason();
  VG_INFO(L_.log, responseMessage(code, reason));

  const bool head = req_.method() == http::verb::head;
  const bool bodyless = head || code == 204 || code == 304 || (code >= 100 && code < 200);
  const bool decode =
      askGzip && !bodyless && EqualsIgnoreCase(src.First(http::field::content_encoding), "gzip");
  bool keepClient = req_.keep_alive() && p_.is_done();

  // The header goes on the wire as written here, straight from the
  // destination's fields: no header object is built in between.
  std::string& wire = c_.texts.Get().responseHeader;
  wire.assign("HTTP/1.1 "sv);
  appendDecimal(wire, code);
  wire.push_back(' ');
  wire.append(StatusText(code));
  wire.append("\r\n"sv);
  src.AppendTo(wire, decode);
  if (!src.Has(http::field::date)) AppendField(wire, "Date", HTTPDate(std::chrono::system_clock::now()));
  bool chunked = false;
  if (!bodyless) {
    if (!decode && resp_->ContentLength()) {
      wire.append("Content-Length: "sv);
      appendDecimal(wire, *resp_->ContentLength());
      wire.append("\r\n"sv);
    } else if (req_.version() >= 11) {
      AppendField(wire, "Transfer-Encoding", "chunked");
      chunked = true;
    } else {
      keepClient = false;  // an HTTP/1.0 client learns the end from the close
    }
  }
  if (!keepClient) {
    AppendField(wire, "Connection", "close");
  } else if (req_.version() == 10) {
    AppendField(wire, "Connection", "keep-alive");
  }
  wire.append("\r\n"sv);

  if (L_.service.ProxiedHTTP) L_.service.ProxiedHTTP->Inc();
  auto copyFailed = [&](const Error& why) {
    VG_DEBUG(L_.log, "error copying response body", log::err(why));
    return false;
  };
  if (c_.Expired()) co_return copyFailed(Error("i/o timeout"));

  if (bodyless) {
    if (auto wec = std::get<0>(co_await writePiece(c_.socket, c_.sizeLine, nullptr, 0, false, wire)); wec)
      co_return copyFailed(Error(c_.FailureText(wec)));
    upstreamReusable = resp_->IsDone() && resp_->KeepAlive() && !resp_->NeedEof() && code != 101;
    co_return keepClient;
  }

  if (decode) {
    c_.gzip.emplace();
  }
  // The header goes out with the first body bytes when they came with it,
  // and alone, at once, when the body has yet to come.
  std::string_view pendingHeader = wire;
  bool ended = false;  // the body's end has been written
  auto got = takeBufferedBody();
  if (!got) co_return copyFailed(got.error());
  for (;;) {
    if (*got > 0 && !decode) {
      ended = resp_->IsDone();
      if (auto wec = std::get<0>(
              co_await writePiece(c_.socket, c_.sizeLine, inBuf(), *got, chunked, pendingHeader, ended));
          wec)
        co_return copyFailed(Error(c_.FailureText(wec)));
      pendingHeader = {};
    }
    // Everything this input decodes to, including output that waited for room.
    std::span<const uint8_t> in(inBuf(), *got);
    while (decode) {
      auto step = c_.gzip->Decode(in, std::span<uint8_t>(outBuf(), kBodyChunk));
      if (!step) co_return copyFailed(step.error());
      in = in.subspan(step->consumed);
      if (step->produced > 0) {
        if (auto wec = std::get<0>(co_await writePiece(c_.socket, c_.sizeLine, outBuf(), step->produced,
                                                       chunked, pendingHeader));
            wec)
          co_return copyFailed(Error(c_.FailureText(wec)));
        pendingHeader = {};
      }
      if (in.empty() && step->produced < kBodyChunk) break;
      if (step->consumed == 0 && step->produced == 0) break;
    }
    if (resp_->IsDone()) break;
    if (!pendingHeader.empty()) {
      if (auto wec =
              std::get<0>(co_await writePiece(c_.socket, c_.sizeLine, nullptr, 0, false, pendingHeader));
          wec)
        co_return copyFailed(Error(c_.FailureText(wec)));
      pendingHeader = {};
    }
    resp_->SetBodyBuffer(inBuf(), kBodyChunk);
    if (auto ec = co_await readBody(up); ec) co_return copyFailed(Error(c_.FailureText(ec)));
    *got = kBodyChunk - resp_->Room();
  }
  if (decode) {
    auto done = c_.gzip->Finish();
    c_.gzip.reset();  // its window and state are not kept between responses
    if (!done) co_return copyFailed(done.error());
  }
  if (!ended) {
    if (auto wec = std::get<0>(
            co_await writePiece(c_.socket, c_.sizeLine, nullptr, 0, chunked, pendingHeader, /*last=*/true));
        wec)
      co_return copyFailed(Error(c_.FailureText(wec)));
  }
  upstreamReusable = resp_->KeepAlive() && !resp_->NeedEof() && code != 101;
  co_return keepClient;
}

Result<size_t> Exchange::takeBufferedBody() {
  resp_->SetBodyBuffer(inBuf(), kBodyChunk);
  if (c_.upstreamBuffer.size() > 0 && !resp_->IsDone()) {
    boost::system::error_code ec;
    const auto data = c_.upstreamBuffer.data();
    c_.upstreamBuffer.consume(resp_->Put(data.data(), data.size(), ec));
    if (ec) return Fail(ErrorCodeText(ec));
  }
  return kBodyChunk - resp_->Room();
}

asio::awaitable<boost::system::error_code> Exchange::readBody(tcp::socket& up) {
  for (;;) {
    // The parser takes all it is given unless the input buffer fills: what
    // is left over is body for the next round.
    if (c_.upstreamBuffer.size() > 0) {
      boost::system::error_code ec;
      const auto data = c_.upstreamBuffer.data();
      c_.upstreamBuffer.consume(resp_->Put(data.data(), data.size(), ec));
      if (ec) co_return ec;
    }
    if (resp_->IsDone() || resp_->Room() < kBodyChunk) co_return boost::system::error_code{};
    const size_t size = beast::read_size(c_.upstreamBuffer, 65536);
    if (size == 0) co_return http::error::buffer_overflow;
    auto [rec, n] = co_await up.async_read_some(c_.upstreamBuffer.prepare(size), use_nothrow);
    c_.upstreamBuffer.commit(n);
    if (rec == asio::error::eof) co_return resp_->PutEof();
    if (rec) co_return rec;
  }
}

}  // namespace

asio::awaitable<bool> HandleRequest(const ListenerState& listener, ClientConn& client, RequestParser& parser,
                                    const RequestLine& line, const RequestTimes& times) {
  return Exchange::Run(listener, client, parser, line, times);
}

}  // namespace veilgate::httpproxy
