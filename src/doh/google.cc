// The JSON-form request: a GET whose parameters name the question.
#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <cctype>

#include "base/quote.h"
#include "dns/wire/text.h"
#include "dns/wire/wire.h"
#include "doh/request.h"

namespace veilgate::doh {
namespace {

namespace wire = dns::wire;

DNSRequest refuse(std::string text) {
  // Carries a 400 and its text back to handlerFunc, which writes the error response; no query is
  // sent.
  DNSRequest r;
  r.errcode = 400;
  r.errtext = std::move(text);
  return r;
}

bool isASCII(std::string_view s) {
  // Read as unsigned char: where char is signed, bytes from 0x80 up would be negative and pass the
  // comparison below.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// IDNA ToASCII label by label: ASCII labels stay exactly as given, the others
// become their Punycode form.
Result<std::string> toASCII(std::string_view name) {
  if (isASCII(name)) return std::string(name);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    // A copy and not a view, since the conversion below needs a NUL-terminated string.
    // "bücher.example" is cut into "bücher", which becomes "xn--bcher-kva", and "example", which
    // is kept.
    std::string label(
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!isASCII(label)) {
      char* converted = nullptr;
      int rc = idn2_to_ascii_8z(label.c_str(), &converted, 0);
      if (rc != IDN2_OK) return Fail(fmt::format("idna: {}", idn2_strerror(rc)));
      // The library allocated this text, so it is copied into label first and then released with
      // the library's own function.
      label = converted;
      idn2_free(converted);
    }
    out += label;
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

std::optional<uint16_t> parseType(std::string_view text) {
  if (text.empty()) return wire::kTypeA;
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    uint32_t v = 0;
    for (char c : text) {
      v = v * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so v is at most 65535 before the next multiplication and a long
      // run of digits cannot overflow it. "65535" passes, "65536" is refused.
      if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
  }
  std::string upper(text);
  // Makes the lookup ignore case: "aaaa" is searched as "AAAA". The cast matters because toupper
  // is undefined for negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only mnemonics: the generic TYPEnnn form is not one.
  if (upper.starts_with("TYPE")) return std::nullopt;
  auto t = wire::TypeFromString(upper);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

DNSRequest parseRequestGoogle(const ParseInput& in) {
  const ParsedForm& form = in.form;
  const std::string& name = form.Value("name");
  if (name.empty()) return refuse("Invalid argument value: \"name\"");
  auto ascii = toASCII(name);
  if (!ascii)
    return refuse(
        fmt::format("Invalid argument value: \"name\" = {} ({})", Quote(name), ascii.error().Message()));

  const std::string& typeText = form.Value("type");
  auto type = parseType(typeText);
  if (!type) return refuse(fmt::format("Invalid argument value: \"type\" = {}", Quote(typeText)));

  const std::string& cdText = form.Value("cd");
  bool cd;
  if (EqualFold(cdText, "1") || EqualFold(cdText, "true"))
    cd = true;
  else if (cdText.empty() || EqualFold(cdText, "0") || EqualFold(cdText, "false"))
    cd = false;
  else
    return refuse(fmt::format("Invalid argument value: \"cd\" = {}", Quote(cdText)));

  std::optional<Subnet> subnet;
  const std::string& ecsText = form.Value("edns_client_subnet");
  if (!ecsText.empty()) {
    // The short form "0/0" is spelled out as an IPv4 prefix before it is parsed.
    auto s = parseSubnet(ecsText == "0/0" ? std::string_view("0.0.0.0/0") : std::string_view(ecsText));
    if (!s) return refuse(s.error().Message());
    subnet = *s;
  } else if (auto ip = findClientIP(in.conf, in.req, in.form.query)) {
    net::IP a = ip->Unmap();
    Subnet s;
    s.family = a.Is4() ? 1 : 2;
    s.prefix = a.Is4() ? 24 : 56;
    std::copy_n(a.Bytes(), a.Size(), s.address.begin());
    subnet = s;
  }

  DNSRequest r;
  // True when the request named no subnet itself, even if no client address was found; an explicit
  // "0/0" leaves it false.
  r.isTailored = ecsText.empty();
  std::string fqdn = *ascii;
  // A name already ending in a dot, the root "." included, is left as it is.
  if (!fqdn.ends_with('.')) fqdn.push_back('.');
  wire::QueryParams q{
      .id = RandomID(), .name = fqdn, .type = *type, .rd = true, .ednsPayload = 4096, .dnssecOk = true};
  if (subnet) {
    // The address array serves both families; only its first 4 bytes count for family 1, all 16
    // otherwise.
    auto cs = wire::ClientSubnet::FromAddress({subnet->address.data(), subnet->family == 1 ? 4u : 16u},
                                              subnet->prefix);
    if (!cs) {
      // Unlike refuse, this sets no errcode, so handlerFunc does not answer 400 but goes on to
      // doDNSQuery with the message in packError.
      r.packError = "dns: bad netmask";
      return r;
    }
    q.subnet = *cs;
  }
  uint8_t buf[512];  // one question and one OPT record always fit
  auto size = wire::BuildQuery(buf, q);
  if (!size) {
    r.packError = size.error().Message();
    return r;
  }
  r.request.assign(buf, buf + *size);
  // Byte 3 is the second flags byte of the DNS header and 0x10 its CD (checking disabled) bit. It
  // is set on the finished message.
  if (cd) r.request[3] |= 0x10;
  return r;
}

}  // namespace veilgate::doh
