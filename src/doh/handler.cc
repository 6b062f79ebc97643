/*
 * Answers DNS queries that arrive over HTTP on one configured path. Serve compares the path, hands
 * matching requests to handlerFunc and logs the outcome when Verbose is set. handlerFunc settles
 * the content type, lets the matching parser build a DNSRequest, awaits the upstream exchange and
 * renders the result. The input format and the answer format are chosen separately, so a JSON-form
 * question can get a wire-format answer. One HttpResponse is filled along the way, so the headers
 * set at the start also go out with errors.
 */
#include "doh/handler.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "base/quote.h"
#include "doh/form.h"
#include "doh/request.h"
#include "doh/response.h"
#include "log/logger.h"
#include "net/ip.h"

namespace veilgate::doh {
namespace {

constexpr std::string_view kWire = "application/dns-message";
constexpr std::string_view kWireOld = "application/dns-udpwireformat";
constexpr std::string_view kJSON = "application/dns-json";

// Keeps a logged header value on a single line.
std::string removeCRLF(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// X-Real-IP stands in for the peer address from here on.
void applyRealIP(HttpRequest& req) {
  const std::string* real = req.Header("X-Real-IP");
  if (!real) return;
  std::string addr = real->find(':') == std::string::npos ? *real + ":0" : "[" + *real + "]:0";
  req.remoteAddr = net::SplitHostPort(addr) ? addr : *real;
}

// Which format the answer takes: true for JSON.
bool wantsJSON(const HttpRequest& req, std::string_view contentType) {
  if (const std::string* accept = req.Header("Accept")) {
    std::string_view rest = *accept;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      // Parameters are cut off, so weights play no part: the first known type in the list wins,
      // and "application/json;q=0.1,application/dns-message" asks for JSON.
      element = element.substr(0, element.find(';'));
      if (element == "application/json") return true;
      if (element == kWire || element == kWireOld) return false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Reached without an Accept header or when it names no known type; the answer then follows the
  // format of the question.
  return contentType == kJSON;
}

// Whether any question of the packed query is for the root name.
bool hasRootQuestion(const std::vector<uint8_t>& q) {
  // A DNS header takes 12 bytes; bytes 4 and 5 hold the number of questions, high byte first, and
  // the questions begin at byte 12.
  if (q.size() < 12) return false;
  size_t count = static_cast<size_t>(q[4] << 8 | q[5]);
  size_t at = 12;
  for (size_t i = 0; i < count && at < q.size(); ++i) {
    if (q[at] == 0) return true;
    while (at < q.size()) {
      uint8_t b = q[at];
      if (b == 0) {
        ++at;
        break;
      }
      // Two high bits set mark a compression pointer: two bytes long, and the end of the name.
      if ((b & 0xC0) == 0xC0) {
        at += 2;
        break;
      }
      // Skips the length byte and the label. For the name "a." at 12, at goes to 14, then past the
      // zero byte to 15, and the 4 bytes of type and class put the next question at 19.
      at += size_t{b} + 1;
    }
    at += 4;
  }
  return false;
}

// One Combined Log Format line on standard output.
void accessLine(const HttpRequest& req, const HttpResponse& w) {
  auto hp = net::SplitHostPort(req.remoteAddr);
  std::time_t now = std::time(nullptr);
  // Filled by localtime_r because the buffer of plain localtime is shared between threads.
  std::tm local{};
  localtime_r(&now, &local);
  const std::string* referer = req.Header("Referer");
  const std::string* agent = req.Header("User-Agent");
  std::string line =
      fmt::format("{} - - [{:%d/%b/%Y:%H:%M:%S %z}] \"{} {} {}\" {} {} \"{}\" \"{}\"\n",
                  hp ? hp->host : req.remoteAddr, local, req.method, req.target, req.proto, w.status,
                  req.method == "HEAD" ? 0 : w.body.size(), referer ? *referer : "", agent ? *agent : "");
  // The line goes out in one call, so lines from several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

boost::asio::awaitable<HttpResponse> Handler::Serve(HttpRequest& req) const {
  HttpResponse w;
  if (TargetPath(req.target) == conf.Path) {
    w = co_await handlerFunc(req);
  } else {
    w.status = 404;
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.Set("X-Content-Type-Options", "nosniff");
    w.body = "404 page not found\n";
  }
  // Runs after handlerFunc, so on the served path the log shows the address from X-Real-IP; a 404
  // shows the peer's own.
  if (conf.Verbose) accessLine(req, w);
  co_return w;
}

boost::asio::awaitable<HttpResponse> Handler::handlerFunc(HttpRequest& req) const {
  applyRealIP(req);
  HttpResponse w;
  w.Set("Access-Control-Allow-Headers", "Content-Type");
  w.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST");
  w.Set("Access-Control-Allow-Origin", "*");
  w.Set("Access-Control-Max-Age", "3600");
  w.Set("Server", kBanner);
  w.Set("X-Powered-By", kBanner);
  // A preflight request needs only the headers set above, so it ends before any parsing.
  if (req.method == "OPTIONS") {
    w.Set("Content-Length", "0");
    co_return w;
  }

  ParsedForm form = ParseForm(req);
  // A form problem is only logged. The fields read before it stay usable, and a missing one is
  // left for the parser to refuse.
  if (!form.error.empty()) log::WritePlain(fmt::format("failed to parse form: {}", form.error));

  for (const std::string& name : conf.DebugHTTPHeaders)
    if (const std::string* v = req.Header(name))
      log::WritePlain(fmt::format("{}: {}\n", name, removeCRLF(*v)));

  // The "ct" field outranks the Content-Type header. With neither, the fields decide: "name" means
  // the JSON form, "dns" the wire form, and "name" wins when both are given.
  std::string contentType = form.Value("ct");
  if (contentType.empty())
    if (const std::string* ct = req.Header("Content-Type")) contentType = *ct;
  if (contentType.empty()) {
    if (!form.Value("name").empty())
      contentType = kJSON;
    else if (!form.Value("dns").empty())
      contentType = kWire;
  }
  const bool json = wantsJSON(req, contentType);

  ParseInput in{conf, req, form};
  DNSRequest r;
  if (contentType == kJSON) {
    r = parseRequestGoogle(in);
  } else if (contentType == kWire || contentType == kWireOld) {
    // This parser also gets w, since it may write a complete answer itself; kAnswerWritten then
    // tells the code below to send w as it stands.
    r = parseRequestIETF(in, w);
  } else {
    errorResponse(w, 415, fmt::format("Invalid argument value: \"ct\" = {}", Quote(contentType)));
    co_return w;
  }
  if (r.errcode == kAnswerWritten) co_return w;
  if (r.errcode != 0) {
    errorResponse(w, r.errcode, r.errtext);
    co_return w;
  }

  // A question for the root name always asks for recursion.
  if (hasRootQuestion(r.request)) r.request[2] |= 0x01;

  if (auto st = co_await exchanger.doDNSQuery(r); !st) {
    errorResponse(w, 503, fmt::format("DNS query failure ({})", st.error().Message()));
    co_return w;
  }
  auto now = std::chrono::system_clock::now();
  if (json)
    generateResponseGoogle(r, w, now);
  else
    generateResponseIETF(r, w, now);
  co_return w;
}

}  // namespace veilgate::doh
