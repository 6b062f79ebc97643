/*
 * Turns the upstream's packed DNS response into the HTTP answer, either a JSON document or the
 * wire message itself. Both generators parse the response first; one that does not parse is logged
 * and becomes a JSON error with status 500 and no caching headers. Otherwise they fill the body,
 * the common headers and a cache lifetime taken from the smallest TTL, and map response code 2 to
 * status 503. One `now` is passed through all of it, so that every date in an answer agrees.
 */
#include "doh/response.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>

#include "dns/wire/text.h"
#include "dns/wire/wire.h"
#include "log/logger.h"

namespace veilgate::doh {
namespace {

namespace wire = dns::wire;
using Clock = std::chrono::system_clock;

// The smallest TTL over every record but OPT, when there is any.
std::optional<uint32_t> leastTTL(const wire::Message& msg) {
  // Empty means no record was seen, which differs from a least TTL of 0.
  std::optional<uint32_t> least;
  for (auto s : {wire::Section::Answer, wire::Section::Authority, wire::Section::Additional})
    for (auto rr : msg.Records(s)) {
      // The TTL field of an OPT record holds flags, not a lifetime; counted here, it would often
      // be 0 and stop caching.
      if (rr.IsOpt()) continue;
      if (!least || rr.Ttl() < *least) least = rr.Ttl();
    }
  return least;
}

void setCaching(HttpResponse& w, const wire::Message& msg, bool tailored, Clock::time_point now) {
  auto ttl = leastTTL(msg);
  // With no record there is no lifetime to state, so neither Cache-Control nor Expires is set.
  if (!ttl) return;
  // "public, max-age=300": written in place, as every answer carries one.
  char text[40];
  const std::string_view scope = tailored ? "private, max-age=" : "public, max-age=";
  std::memcpy(text, scope.data(), scope.size());
  // The longer scope is 17 characters and a 32-bit TTL at most 10 digits, so 27 of the 40 bytes
  // are used at most and to_chars cannot run out of room.
  const auto end = std::to_chars(text + scope.size(), text + sizeof text, *ttl).ptr;
  w.Set("Cache-Control", std::string_view(text, static_cast<size_t>(end - text)));
  // Counted from the same `now` as the Date header, so Expires minus Date equals max-age.
  w.Set("Expires", HttpDate(now + std::chrono::seconds(*ttl)).View());
}

void setCommon(HttpResponse& w, std::string_view contentType, Clock::time_point now) {
  w.Set("Content-Type", contentType);
  // Named because View() points into it and it is used twice.
  const HttpDateText date = HttpDate(now);
  w.Set("Date", date.View());
  w.Set("Last-Modified", date.View());
  // The format, JSON or wire, can differ for the same URL, so caches must keep them apart.
  w.Set("Vary", "Accept");
}

// "Tue, 10 Oct 2000 13:55:36 UTC".
std::string expiresText(Clock::time_point t) {
  const HttpDateText date = HttpDate(t);
  // Cutting the 3 letters of "GMT" leaves 26 characters, the last of them the space before the
  // zone.
  std::string s(date.View().substr(0, date.text.size() - 3));
  s += "UTC";
  return s;
}

// Each record shows its own TTL and expiry, while the headers use the least: with TTLs of 300 and
// 60, max-age is 60 and the first record still says 300.
void appendRecord(std::string& out, const wire::RecordView& rr, Clock::time_point now) {
  out += "{\"name\":";
  AppendJSONString(out, rr.Owner().ToText());
  fmt::format_to(std::back_inserter(out), ",\"type\":{},\"TTL\":{},\"Expires\":", rr.Type(), rr.Ttl());
  AppendJSONString(out, expiresText(now + std::chrono::seconds(rr.Ttl())));
  out += ",\"data\":";
  auto data = wire::RdataToText(rr);
  // Data that cannot be rendered becomes an empty string; the record itself stays in the list.
  AppendJSONString(out, data ? *data : std::string());
  out += '}';
}

void appendSection(std::string& out, std::string_view name, const wire::Message& msg, wire::Section s,
                   Clock::time_point now) {
  // The array is opened by the first record that is not OPT, so a section without one leaves no
  // key at all. The leading comma is valid because "Question" is always written before.
  bool first = true;
  for (auto rr : msg.Records(s)) {
    if (rr.IsOpt()) continue;
    out += first ? fmt::format(",\"{}\":[", name) : ",";
    first = false;
    appendRecord(out, rr, now);
  }
  if (!first) out += ']';
}

// The Client Subnet option of the response's OPT record as "address/scope",
// the last one counting.
std::optional<std::string> responseSubnet(const wire::Message& msg) {
  auto edns = msg.Edns();
  if (!edns) return std::nullopt;
  std::optional<std::string> found;
  for (auto opt : edns->Options()) {
    // The fixed part is family (2 bytes), source prefix and scope; a shorter option is skipped,
    // which keeps the reads below in bounds.
    if (opt.code != wire::kOptionClientSubnet || opt.data.size() < 4) continue;
    uint16_t family = static_cast<uint16_t>(opt.data[0] << 8 | opt.data[1]);
    uint8_t scope = opt.data[3];
    auto addr = opt.data.subspan(4);
    std::array<uint8_t, 16> bytes{};
    std::string text;
    if (family == wire::kFamilyIPv6) {
      std::copy_n(addr.begin(), std::min<size_t>(addr.size(), 16), bytes.begin());
      text = net::IP::V6(bytes).String();
    } else {
      std::copy_n(addr.begin(), std::min<size_t>(addr.size(), 4), bytes.begin());
      text = net::IP::V4({bytes[0], bytes[1], bytes[2], bytes[3]}).String();
    }
    found = fmt::format("{}/{}", text, scope);
  }
  return found;
}

std::string jsonDocument(const wire::Message& msg, Clock::time_point now) {
  const wire::Header& h = msg.Head();
  std::string out;
  out.reserve(512);
  fmt::format_to(std::back_inserter(out),
                 "{{\"Status\":{},\"TC\":{},\"RD\":{},\"RA\":{},\"AD\":{},\"CD\":{},\"Question\":[",
                 msg.FullRcode(), h.tc, h.rd, h.ra, h.ad, h.cd);
  bool first = true;
  for (auto q : msg.Questions()) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    AppendJSONString(out, q.name.ToText());
    fmt::format_to(std::back_inserter(out), ",\"type\":{}}}", q.type);
  }
  out += ']';
  appendSection(out, "Answer", msg, wire::Section::Answer, now);
  appendSection(out, "Authority", msg, wire::Section::Authority, now);
  appendSection(out, "Additional", msg, wire::Section::Additional, now);
  if (auto ecs = responseSubnet(msg)) {
    out += ",\"edns_client_subnet\":";
    AppendJSONString(out, *ecs);
  }
  out += '}';
  return out;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Unsigned matters: as signed char, bytes from 0x80 up would be negative, pass the test for
  // control characters and index kHex out of range. As it is, they are copied unchanged, which
  // keeps UTF-8 intact.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Sets only the content type, so headers set earlier remain. Status 2 in the body is the DNS code
// for server failure, whatever the HTTP status.
void errorResponse(HttpResponse& w, int status, std::string_view message) {
  w.Set("Content-Type", "application/json; charset=UTF-8");
  w.status = status;
  w.body = "{\"Status\":2,\"Comment\":";
  AppendJSONString(w.body, message);
  w.body += '}';
}

void generateResponseGoogle(const DNSRequest& r, HttpResponse& w, Clock::time_point now) {
  auto msg = wire::Message::Parse(r.response, {.allowTrailingBytes = true});
  if (!msg) {
    log::WritePlain(msg.error().Message());
    errorResponse(w, 500, fmt::format("DNS packet parse failure ({})", msg.error().Message()));
    return;
  }
  w.body = jsonDocument(*msg, now);
  setCommon(w, "application/json; charset=UTF-8", now);
  setCaching(w, *msg, r.isTailored, now);
  // Only server failure changes the HTTP status; a code such as 3, name not found, is still a 200
  // with the code in the body.
  w.status = msg->FullRcode() == 2 ? 503 : 200;
}

void generateResponseIETF(DNSRequest& r, HttpResponse& w, Clock::time_point now) {
  auto msg = wire::Message::Parse(r.response, {.allowTrailingBytes = true});
  if (!msg) {
    log::WritePlain(fmt::format("DNS packet construct failure with upstream {}: {}\n", r.currentUpstream,
                                msg.error().Message()));
    errorResponse(w, 500, fmt::format("DNS packet construct failure ({})", msg.error().Message()));
    return;
  }
  setCommon(w, "application/dns-message", now);
  setCaching(w, *msg, r.isTailored, now);
  w.status = 200;
  if (msg->FullRcode() == 2) {
    // The ID logged is the one in the upstream's message, not the client's.
    log::WritePlain(fmt::format("received server failure from upstream {}: {}\n", r.currentUpstream,
                                fmt::format("id {} rcode SERVFAIL", msg->Head().id)));
    w.status = 503;
  }
  w.body.assign(r.response.begin(), r.response.begin() + static_cast<std::ptrdiff_t>(msg->Size()));
  // The query went out under a random ID, so the client's own is put back, high byte first: 0x1234
  // gives 0x12, 0x34. This must follow the assign, which would overwrite it.
  w.body[0] = static_cast<char>(r.transactionID >> 8);
  w.body[1] = static_cast<char>(r.transactionID & 0xFF);
}

}  // namespace veilgate::doh
