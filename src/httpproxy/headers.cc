#include "httpproxy/headers.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <ctime>
#include <iterator>

namespace veilgate::httpproxy {

namespace http = boost::beast::http;

std::string_view FirstValue(const http::fields& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? std::string_view() : std::string_view(it->value());
}

bool WantsGzip(const http::fields& client, std::string_view method) {
  return FirstValue(client, "Accept-Encoding").empty() && method != "HEAD";
}

namespace {
void copyAll(const http::fields& from, http::fields& to, std::string_view name) {
  auto [first, last] = from.equal_range(name);
  for (auto it = first; it != last; ++it) to.insert(name, it->value());
}
}  // namespace

void CopyRequestHeaders(const http::fields& from, http::fields& to, bool askGzip) {
  for (std::string_view name : kRequestHeaders) {
    if (askGzip && name == "Accept-Encoding") {
      to.insert(name, "gzip");
      continue;
    }
    copyAll(from, to, name);
  }
}

void CopyResponseHeaders(const http::fields& from, http::fields& to, bool decoded) {
  for (std::string_view name : kResponseHeaders) {
    if (decoded && name == "Content-Encoding") continue;
    copyAll(from, to, name);
  }
}

void WriteResponseHeader(const http::response_header<>& header, std::string& out) {
  out.assign("HTTP/1.1 ");
  fmt::format_to(std::back_inserter(out), "{} ", header.result_int());
  out.append(header.reason());
  out.append("\r\n");
  for (const auto& field : header) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
}

std::string StatusText(unsigned code) {
  const std::string_view text = http::obsolete_reason(static_cast<http::status>(code));
  if (text.empty() || text == "<unknown-status>") return fmt::format("status code {}", code);
  return std::string(text);
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool ValidHost(std::string_view host) {
  for (char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '!':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case '-':
      case '.':
      case ':':
      case ';':
      case '=':
      case '[':
      case ']':
      case '_':
      case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace veilgate::httpproxy
