// The JSON-form DoH request parser on an arbitrary URL query (and the form
// reader under it): an accepted request must be a one-question query that
// parses again, or carry the reason it cannot be sent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dns/wire/message.h"
#include "doh/config.h"
#include "doh/form.h"
#include "doh/request.h"

using namespace veilgate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  doh::Config conf = doh::NewDefaultConfig();
  doh::HttpRequest req;
  req.method = "GET";
  req.target = "/dns-query?" + std::string(reinterpret_cast<const char*>(data), size);
  req.remoteAddr = "203.0.113.77:443";
  // The same bytes also as a form-encoded body and as proxy headers.
  if (size > 0 && data[0] == 'P') {
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body.assign(reinterpret_cast<const char*>(data), size);
    req.headers.emplace_back("X-Real-IP", std::string(reinterpret_cast<const char*>(data), size));
  }
  doh::ParsedForm form = doh::ParseForm(req);
  doh::DNSRequest r = doh::parseRequestGoogle({conf, req, form});
  if (r.errcode != 0) {
    if (r.errcode != 400 || r.errtext.empty()) std::abort();
    return 0;
  }
  if (!r.packError.empty()) return 0;
  auto parsed = dns::wire::Message::Parse(r.request);
  if (!parsed || parsed->Head().qdcount != 1 || !parsed->Edns()) std::abort();
  return 0;
}
