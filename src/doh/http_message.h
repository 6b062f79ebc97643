// One HTTP request and its response as the handler sees them, whatever the
// protocol (HTTP/1.1 through Beast, HTTP/2 through nghttp2) that carried it.
// The request body arrives whole, already bounded by kMaxBodySize.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veilgate::doh {

// The request body limit: reading beyond it fails.
inline constexpr size_t kMaxBodySize = 32u << 20;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive ASCII comparison, as header names compare.
bool EqualFold(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;              // "GET", "POST", ...
  std::string target;              // the request target: path and query, "/dns-query?dns=..."
  HeaderList headers;              // in arrival order, names as sent
  std::string body;                // the bytes read, at most kMaxBodySize
  bool bodyTooLarge = false;       // the body went past kMaxBodySize; `body` holds its start
  std::string remoteAddr;          // "host:port" of the peer, "[v6]:port" for IPv6
  std::string proto = "HTTP/1.1";  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0", for access lines

  // The first value of a header, or nullptr.
  const std::string* Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;

  // Replaces every value of the header with this one. Names are the code's
  // own literals; values are copied.
  template <size_t N>
  void Set(const char (&name)[N], std::string_view value) {
    set(std::string_view(name, N - 1), value);
  }
  std::optional<std::string_view> Header(std::string_view name) const;
  // Calls f(name, value) for each header, in the order set.
  template <class F>
  void ForEach(F&& f) const {
    for (const Field& h : fields_) f(h.name, std::string_view(values_).substr(h.at, h.size));
  }

 private:
  // A header's name points at its literal and its value into values_, so
  // the headers of a response cost two allocations however many there are.
  struct Field {
    std::string_view name;
    uint32_t at = 0;
    uint32_t size = 0;
  };
  void set(std::string_view name, std::string_view value);

  std::vector<Field> fields_;
  std::string values_;  // every value set, one after another
};

// An HTTP date (RFC 7231 IMF-fixdate): "Tue, 10 Oct 2000 13:55:36 GMT",
// always 29 characters, held inline.
struct HttpDateText {
  std::array<char, 29> text{};
  // Valid while this value lives: keep the value, not only the view.
  std::string_view View() const { return {text.data(), text.size()}; }
};
HttpDateText HttpDate(std::chrono::system_clock::time_point t);

}  // namespace veilgate::doh
