/*
 * Filters and formats the header text crossing the relay, working from fixed tables of names so
 * that a field outside them never reaches the output. Request headers are copied straight from the
 * parsed fields into the outgoing text. Response headers take two steps: Add or AddAt stores
 * values as they arrive, then AppendTo writes them in table order, with the stored offsets, the
 * value text and the presence bits describing one response until Clear. The rest builds reason
 * phrases and dates and checks Host characters.
 */
#include "httpproxy/headers.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <ctime>
#include <iterator>

namespace veilgate::httpproxy {

namespace http = boost::beast::http;
// Literals appended as views: a plain literal would be measured (strlen) on every call.
using namespace std::string_view_literals;

// Absent and present-but-empty look the same to the caller. The view points into `f`, so it lasts
// only while that field stays unchanged.
std::string_view FirstValue(const http::fields& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? std::string_view() : std::string_view(it->value());
}

// A client that sends an empty Accept-Encoding counts as naming none. A HEAD response has no body
// to compress.
bool WantsGzip(const http::fields& client, std::string_view method) {
  return FirstValue(client, "Accept-Encoding").empty() && method != "HEAD";
}

namespace {

// The names above as Beast's field codes, which its parser has already
// worked out for every received line: a line is matched by a number, not by
// a case-insensitive text compare.
constexpr std::array<http::field, kRequestHeaders.size()> kRequestFields{
    http::field::accept,        http::field::accept_encoding, http::field::accept_language,
    http::field::cache_control, http::field::cookie,          http::field::referer,
    http::field::user_agent};
// Entry i must be the code of kResponseHeaders[i], since one index serves both tables. The
// compiler doesn't check the order, and a missing entry would silently become field::unknown.
constexpr std::array<http::field, kResponseHeaders.size()> kResponseFields{http::field::content_encoding,
                                                                           http::field::content_language,
                                                                           http::field::content_type,
                                                                           http::field::cache_control,
                                                                           http::field::date,
                                                                           http::field::etag,
                                                                           http::field::expires,
                                                                           http::field::last_modified,
                                                                           http::field::location,
                                                                           http::field::server,
                                                                           http::field::vary};

static_assert(kResponseHeaders.size() <= 32, "ResponseFields keeps one bit per header");

// Writes the table's spelling of the name, not the sender's, and keeps repeated fields as separate
// lines in arrival order.
void appendAll(const http::fields& from, std::string& out, std::string_view name, http::field code) {
  for (const auto& f : from)
    if (f.name() == code) AppendField(out, name, f.value());
}

}  // namespace

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": "sv);
  out.append(value);
  out.append("\r\n"sv);
}

void AppendRequestHeaders(const http::fields& from, std::string& out, bool askGzip) {
  for (size_t i = 0; i < kRequestHeaders.size(); ++i) {
    if (askGzip && kRequestFields[i] == http::field::accept_encoding) {
      AppendField(out, kRequestHeaders[i], "gzip");
      continue;
    }
    appendAll(from, out, kRequestHeaders[i], kRequestFields[i]);
  }
}

void ResponseFields::Clear() {
  values_.clear();
  reason_.clear();
  kept_.clear();
  present_ = 0;
}

void ResponseFields::Add(http::field name, std::string_view value) {
  for (size_t i = 0; i < kResponseFields.size(); ++i) {
    if (kResponseFields[i] != name) continue;
    AddAt(i, value);
    return;
  }
}

void ResponseFields::AddAt(size_t index, std::string_view value) {
  // The offset is taken before the append, so it marks where this value starts. "gzip" for index
  // 0, then "text/html" for index 2, give {0, 0, 4} and {2, 4, 9}, and present_ becomes 5.
  kept_.push_back(Kept{static_cast<uint8_t>(index), static_cast<uint32_t>(values_.size()),
                       static_cast<uint32_t>(value.size())});
  values_.append(value);
  present_ |= 1u << index;
}

// The view points into values_, so a later Add or Clear can invalidate it.
std::string_view ResponseFields::First(http::field name) const {
  for (const Kept& k : kept_)
    if (kResponseFields[k.index] == name) return std::string_view(values_).substr(k.offset, k.size);
  return {};
}

// Tells a header kept with an empty value from an absent one, which First cannot.
bool ResponseFields::Has(http::field name) const {
  for (const Kept& k : kept_)
    if (kResponseFields[k.index] == name) return true;
  return false;
}

void ResponseFields::AppendTo(std::string& out, bool decoded) const {
  // The header lines' size, so that the text grows at most once.
  out.reserve(out.size() + values_.size() + kept_.size() * 24);
  for (size_t i = 0; i < kResponseHeaders.size(); ++i) {
    if ((present_ & (1u << i)) == 0) continue;
    if (decoded && kResponseFields[i] == http::field::content_encoding) continue;
    // Repeats of one header come out in arrival order. The longest name has 16 characters, plus 4
    // for ": " and CRLF, which stays within the 24 reserved per line.
    for (const Kept& k : kept_)
      if (k.index == i)
        AppendField(out, kResponseHeaders[i], std::string_view(values_).substr(k.offset, k.size));
  }
}

// Swapping with an empty object gives the memory back, whereas clear() would keep the capacity.
// Each member is swapped separately, so kept_ may still hold offsets into an emptied values_: call
// Clear before using the object again.
void ResponseFields::ReleaseLarge() {
  if (values_.capacity() > 4096) std::string().swap(values_);
  if (reason_.capacity() > 256) std::string().swap(reason_);
  if (kept_.capacity() > 64) std::vector<Kept>().swap(kept_);
}

std::string StatusText(unsigned code) {
  const std::string_view text = http::obsolete_reason(static_cast<http::status>(code));
  // Beast returns "<unknown-status>" for a code it doesn't know, so 299 becomes "status code 299".
  if (text.empty() || text == "<unknown-status>") return fmt::format("status code {}", code);
  return std::string(text);
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  // Indexed by tm_wday, where 0 is Sunday, and tm_mon, where 0 is January. Fixed English names
  // keep the result independent of the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// The bytes a Host value may hold, one lookup per byte.
constexpr std::array<bool, 256> kHostBytes = [] {
  // Every byte starts out refused, so spaces, control bytes, '/', '@' and anything above 127 stay
  // false.
  std::array<bool, 256> set{};
  for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
  for (int c = '0'; c <= '9'; ++c) set[c] = true;
  for (unsigned char c : std::string_view("!$%&'()*+,-.:;=[]_~")) set[c] = true;
  return set;
}();

}  // namespace

// Checks characters, not structure: an empty host passes, and so does "a:b:c". The unsigned loop
// variable keeps high bytes from becoming negative indexes.
bool ValidHost(std::string_view host) {
  for (unsigned char c : host)
    if (!kHostBytes[c]) return false;
  return true;
}

}  // namespace veilgate::httpproxy
