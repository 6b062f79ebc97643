// The wire-format request: RFC 8484's `dns` GET parameter or POST body.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <ctime>
#include <random>

#include "base/quote.h"
#include "dns/wire/text.h"
#include "dns/wire/wire.h"
#include "doh/request.h"
#include "log/logger.h"

namespace veilgate::doh {
namespace {

namespace wire = dns::wire;

// patchDNSCryptProxyReqID compares a message with these bytes as a whole, so a query that differs
// in one byte is parsed and forwarded like every other.
constexpr uint8_t kProbe[28] = {0xca, 0xfe, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x29,
                                0x10, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};

constexpr std::string_view kProbeText =
    "\r\nWorkaround a bug causing DNSCrypt-Proxy to expect a response with TransactionID = 0xcafe\r\n"
    "Refer to https://github.com/jedisct1/dnscrypt-proxy/issues/526 for details.";

// The fixed REFUSED answer the probe expects: the probe's question and one
// root TXT record explaining why.
std::string probeAnswer() {
  std::string m = {'\xca', '\xfe', '\x81', '\x05', 0, 1, 0, 1, 0, 0, 0, 0};
  // The lengths are given because the literals hold zero bytes: without them the view would end at
  // the first one, here empty.
  m += std::string_view("\x00\x00\x02\x00\x01", 5);                  // question: root NS IN
  m += std::string_view("\x00\x00\x10\x00\x01\x00\x00\x00\x00", 9);  // root TXT IN TTL 0
  // A TXT string is preceded by its own length byte, hence the extra 1. That one byte also limits
  // kProbeText to 255 bytes.
  const size_t rdlength = kProbeText.size() + 1;
  m.push_back(static_cast<char>(rdlength >> 8));
  m.push_back(static_cast<char>(rdlength & 0xFF));
  m.push_back(static_cast<char>(kProbeText.size()));
  m += kProbeText;
  return m;
}

DNSRequest refuse(std::string text) {
  DNSRequest r;
  r.errcode = 400;
  r.errtext = std::move(text);
  return r;
}

// One access line on standard output: client, time, question.
void accessLine(const ParseInput& in, const wire::Message& msg) {
  // The peer address comes with its port; a guessed address replaces it whole, without one.
  std::string client = in.req.remoteAddr;
  if (in.conf.LogGuessedIP)
    if (auto ip = findClientIP(in.conf, in.req, in.form.query)) client = ip->String();
  // Dereferenced untested, so the message must have a question: parseRequestIETF checks qdcount
  // before calling.
  auto q = *msg.FirstQuestion();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = fmt::format("{} - - [{:%d/%b/%Y:%H:%M:%S %z}] \"{} {} {}\"\n", client, local,
                                 q.name.ToText(), wire::ClassToString(q.klass), wire::TypeToString(q.type));
  // The line goes out in a single call, so that lines of requests served at the same time do not
  // mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The client's question, re-packed with a fresh ID, an OPT record (added
// first in the additional section when the client sent none) and a Client
// Subnet option for the guessed client address when the client sent none.
// Everything else is forwarded as it came.
struct Rewritten {
  std::vector<uint8_t> bytes;
  bool clientSubnet = false;
  std::string error;
};

// Sections are written in wire order: question, answer, authority, additional. A failure at any
// step returns with `error` set and `bytes` still empty, which the caller keeps as packError
// rather than a refusal.
Rewritten rewrite(const ParseInput& in, const wire::Message& msg) {
  Rewritten out;
  auto edns = msg.Edns();
  if (edns) {
    for (auto opt : edns->Options())
      if (opt.code == wire::kOptionClientSubnet) out.clientSubnet = true;
  }
  std::optional<wire::ClientSubnet> subnet;
  if (!out.clientSubnet) {
    if (auto ip = findClientIP(in.conf, in.req, in.form.query)) {
      net::IP a = ip->Unmap();
      uint8_t prefix = a.Is4() ? (in.conf.ECSUsePreciseIP ? 32 : 24) : (in.conf.ECSUsePreciseIP ? 128 : 56);
      if (auto cs = wire::ClientSubnet::FromAddress({a.Bytes(), a.Size()}, prefix)) subnet = *cs;
    }
  }

  // Written into a scratch buffer of the largest size, then copied out at
  // its real size: no 64 KiB allocation and zeroing per request.
  thread_local std::array<uint8_t, wire::kMaxMessageSize> scratch;
  // Flags are kept from the client and only the ID changes. The client's own ID survives in
  // DNSRequest::transactionID, from which generateResponseIETF restores it.
  wire::Header head = msg.Head();
  head.id = RandomID();
  wire::Writer w(scratch, head);
  // `out` is captured by reference, so a plain return would copy it; the move hands it over.
  auto fail = [&](const Error& e) {
    out.error = e.Message();
    return std::move(out);
  };
  for (auto q : msg.Questions())
    if (auto st = w.AddQuestion(q); !st) return fail(st.error());
  for (auto s : {wire::Section::Answer, wire::Section::Authority})
    for (auto rr : msg.Records(s))
      if (auto st = w.AddRecord(s, rr); !st) return fail(st.error());

  // Four bytes of family, prefix and scope, then at most 16 of address. A size of 0 means there is
  // no option to add.
  uint8_t ecs[20];
  size_t ecsSize = subnet ? subnet->Write(ecs) : 0;
  // In an OPT record the class field holds the UDP payload size and the TTL field holds flags, so
  // passing both through keeps what the client asked for. Its raw options come first and the new
  // subnet option is appended behind them, inside the same record.
  auto writeOpt = [&](uint16_t payload, uint32_t ttl, std::span<const uint8_t> options) -> Status {
    if (auto st = w.BeginRecord(wire::Section::Additional, wire::NameView(), wire::kTypeOPT, payload, ttl);
        !st)
      return st;
    if (!options.empty()) w.PutBytes(options);
    if (ecsSize != 0) {
      w.PutU16(wire::kOptionClientSubnet);
      w.PutU16(static_cast<uint16_t>(ecsSize));
      w.PutBytes({ecs, ecsSize});
    }
    return w.CommitRecord();
  };
  // TTL 0 leaves the DNSSEC OK bit clear, so the upstream is not asked for signatures the client
  // did not request.
  if (!edns)
    if (auto st = writeOpt(4096, 0, {}); !st) return fail(st.error());
  for (auto rr : msg.Additional()) {
    Status st = rr.IsOpt() ? writeOpt(rr.Class(), rr.Ttl(), rr.RawRdata())
                           : w.AddRecord(wire::Section::Additional, rr);
    if (!st) return fail(st.error());
  }
  auto done = w.Finish();
  // Copy before returning: the next call on this thread writes over scratch.
  out.bytes.assign(done.begin(), done.end());
  return out;
}

}  // namespace

bool patchDNSCryptProxyReqID(const ParseInput& in, HttpResponse& w, std::span<const uint8_t> msg) {
  // A case-sensitive substring match, so a version after the name, as in "dnscrypt-proxy/2", still
  // matches.
  const std::string* ua = in.req.Header("User-Agent");
  if (!ua || ua->find("dnscrypt-proxy") == std::string::npos) return false;
  // The size is tested first because std::equal is given no end for kProbe and would read past it
  // on a longer message.
  if (msg.size() != sizeof(kProbe) || !std::equal(msg.begin(), msg.end(), kProbe)) return false;
  if (in.conf.Verbose) log::WritePlain("DNSCrypt-Proxy detected. Patching response.");
  w.Set("Content-Type", "application/dns-message");
  // This answer depends on the User-Agent too, so a shared cache must not hand it to other
  // clients.
  w.Set("Vary", "Accept, User-Agent");
  w.Set("Date", HttpDate(std::chrono::system_clock::now()).View());
  w.status = 200;
  w.body = probeAnswer();
  return true;
}

// The parameter wins over the body, which is read only when the parameter decodes to nothing. The
// probe check comes before parsing, since its answer needs no upstream.
DNSRequest parseRequestIETF(const ParseInput& in, HttpResponse& w) {
  const std::string& dnsParam = in.form.Value("dns");
  auto decoded = DecodeBase64URL(dnsParam);
  if (!decoded) return refuse(fmt::format("Invalid argument value: \"dns\" = {}", Quote(dnsParam)));
  std::vector<uint8_t> bytes = std::move(*decoded);

  const std::string* ct = in.req.Header("Content-Type");
  // The type must match exactly: a value with parameters after it, such as "; charset=utf-8", is
  // not accepted. An oversized body is refused here because only its start was kept.
  if (bytes.empty() && ct && (*ct == "application/dns-message" || *ct == "application/dns-udpwireformat")) {
    if (in.req.bodyTooLarge) return refuse("Failed to read request body (http: request body too large)");
    bytes.assign(in.req.body.begin(), in.req.body.end());
  }
  if (bytes.empty()) return refuse("Invalid argument value: \"dns\"");

  if (patchDNSCryptProxyReqID(in, w, bytes)) {
    DNSRequest r;
    r.errcode = kAnswerWritten;
    return r;
  }

  // Trailing bytes are tolerated but not forwarded, as rewrite writes only the parsed questions
  // and records.
  auto msg = wire::Message::Parse(bytes, {.allowTrailingBytes = true});
  if (!msg) return refuse(fmt::format("DNS packet parse failure ({})", msg.error().Message()));

  if (in.conf.Verbose && msg->Head().qdcount > 0) accessLine(in, *msg);

  DNSRequest r;
  r.transactionID = msg->Head().id;
  Rewritten re = rewrite(in, *msg);
  r.request = std::move(re.bytes);
  // A packing failure leaves errcode at 0, so it shows only in packError.
  r.packError = std::move(re.error);
  // True whenever the client sent no subnet of its own, even if no address could be guessed: the
  // answer is then cached privately.
  r.isTailored = !re.clientSubnet;
  return r;
}

uint16_t RandomID() {
  // One generator per thread, seeded on first use, needs no lock. The cast keeps the low 16 bits.
  thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<uint16_t>(gen());
}

std::optional<std::vector<uint8_t>> DecodeBase64URL(std::string_view text) {
  std::vector<uint8_t> out;
  // Four characters carry three bytes, so 8 characters reserve 6; line breaks only make this too
  // large.
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else if (c == '\r' || c == '\n')
      continue;  // line breaks are skipped, as RFC 4648 decoders commonly do
    else
      return std::nullopt;
    // `bits` counts the bits not yet output. For "AQ" the values 0 and 16 give acc = 16 and bits =
    // 12; one byte, 16 >> 4 = 1, goes out and 4 bits remain. Older bits stay in acc above these,
    // and the cast to uint8_t cuts them off.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // A lone trailing character carries fewer than 8 bits: not a valid encoding.
  if (bits >= 6) return std::nullopt;
  // The 2 or 4 bits left over are dropped unchecked, so "AR" decodes to the same byte as "AQ".
  return out;
}

}  // namespace veilgate::doh
