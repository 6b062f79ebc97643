// The wire-format DoH request parser on arbitrary input. The first byte
// picks how the rest arrives (GET parameter, raw parameter text, POST body)
// and the ECS settings; a request it accepts must be a DNS message that
// parses again and keeps the client's ID for the answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dns/wire/message.h"
#include "doh/config.h"
#include "doh/form.h"
#include "doh/request.h"

using namespace veilgate;

namespace {

std::string base64url(const uint8_t* p, size_t n) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) out.push_back(k[(acc >> (bits -= 6)) & 63]);
  }
  if (bits > 0) out.push_back(k[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* msg = data + 1;
  const size_t len = size - 1;

  doh::Config conf = doh::NewDefaultConfig();
  conf.ECSUsePreciseIP = mode & 0x10;
  conf.ECSAllowNonGlobalIP = mode & 0x20;
  doh::HttpRequest req;
  req.remoteAddr = (mode & 0x40) ? "[2001:db8::77]:443" : "203.0.113.77:443";
  if (mode & 0x80) req.headers.emplace_back("X-Forwarded-For", "10.0.0.1, 198.51.100.7");
  switch (mode & 0x03) {
    case 0:
      req.method = "GET";
      req.target = "/dns-query?dns=" + base64url(msg, len);
      break;
    case 1:
      req.method = "GET";
      req.target = "/dns-query?dns=" + std::string(reinterpret_cast<const char*>(msg), len);
      break;
    default:
      req.method = "POST";
      req.target = "/dns-query";
      req.headers.emplace_back("Content-Type", "application/dns-message");
      req.body.assign(reinterpret_cast<const char*>(msg), len);
      break;
  }
  doh::ParsedForm form = doh::ParseForm(req);
  doh::HttpResponse w;
  doh::DNSRequest r = doh::parseRequestIETF({conf, req, form}, w);
  if (r.errcode == 0 && r.packError.empty()) {
    auto parsed = dns::wire::Message::Parse(r.request);
    if (!parsed || !parsed->Edns()) std::abort();
    if (r.transactionID != (msg[0] << 8 | msg[1]) && (mode & 0x03) != 1) std::abort();
  }
  if (r.errcode != 0 && r.errcode != 400 && r.errcode != doh::kAnswerWritten) std::abort();
  return 0;
}
