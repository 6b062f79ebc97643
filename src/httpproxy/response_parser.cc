#include "httpproxy/response_parser.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

namespace veilgate::httpproxy {

namespace {

using boost::system::error_code;
using HTTPError = boost::beast::http::error;

// What a header byte may be: token characters make field names; text
// characters (visible ASCII, space, tab and bytes from 0x80) make values
// and the reason phrase.
constexpr uint8_t kToken = 1;
constexpr uint8_t kText = 2;
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = kText;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kText;
  t['\t'] = kText;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kToken;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kToken;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kToken;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] |= kToken;
  return t;
}();

bool isToken(char c) { return (kByteClass[static_cast<unsigned char>(c)] & kToken) != 0; }
bool isText(char c) { return (kByteClass[static_cast<unsigned char>(c)] & kText) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// `name` (token characters, as long as `lower`) equals `lower` (lower-case
// letters and '-'), ignoring case. Setting bit 5 lower-cases a letter and
// maps no other token character onto a letter or '-', so eight bytes (or
// four) are compared at once; the last word may overlap the one before.
template <size_t N>
bool sameName(const char* name, const char (&lower)[N]) {
  constexpr size_t n = N - 1;
  static_assert(n >= 4, "names of four letters or more");
  if constexpr (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8)
      if ((load8(name + i) | 0x2020202020202020u) != load8(lower + i)) return false;
    return (load8(name + n - 8) | 0x2020202020202020u) == load8(lower + n - 8);
  } else {
    return (load4(name) | 0x20202020u) == load4(lower) &&
           (load4(name + n - 4) | 0x20202020u) == load4(lower + n - 4);
  }
}

// Whether any of the eight bytes in `w` is a control byte (below 0x20 or
// 0x7f): a value's bytes are checked a word at a time, and only a word
// with one (a tab, or a fault) byte by byte.
bool hasControl(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101u;
  constexpr uint64_t high = 0x8080808080808080u;
  const uint64_t del = w ^ (0x7f * ones);
  return (((w - 0x20 * ones) & ~w) | ((del - ones) & ~del)) & high;
}

// Field kinds besides the kept ones (0 .. kResponseHeaders.size() - 1).
constexpr int kOther = -1;
constexpr int kContentLength = 100;
constexpr int kTransferEncoding = 101;
constexpr int kConnection = 102;  // and Proxy-Connection, which Beast reads the same way

static_assert(kResponseHeaders[0] == "Content-Encoding" && kResponseHeaders[1] == "Content-Language" &&
                  kResponseHeaders[2] == "Content-Type" && kResponseHeaders[3] == "Cache-Control" &&
                  kResponseHeaders[4] == "Date" && kResponseHeaders[5] == "Etag" &&
                  kResponseHeaders[6] == "Expires" && kResponseHeaders[7] == "Last-Modified" &&
                  kResponseHeaders[8] == "Location" && kResponseHeaders[9] == "Server" &&
                  kResponseHeaders[10] == "Vary",
              "fieldKind's numbers follow kResponseHeaders");

// Which field a name is, by its length and then its letters: one or two
// word comparisons for a usual name, none for most others.
int fieldKind(std::string_view name) {
  const char* n = name.data();
  switch (name.size()) {
    case 4:
      if (sameName(n, "date")) return 4;
      if (sameName(n, "etag")) return 5;
      if (sameName(n, "vary")) return 10;
      return kOther;
    case 6:
      return sameName(n, "server") ? 9 : kOther;
    case 7:
      return sameName(n, "expires") ? 6 : kOther;
    case 8:
      return sameName(n, "location") ? 8 : kOther;
    case 10:
      return sameName(n, "connection") ? kConnection : kOther;
    case 12:
      return sameName(n, "content-type") ? 2 : kOther;
    case 13:
      if (sameName(n, "cache-control")) return 3;
      if (sameName(n, "last-modified")) return 7;
      return kOther;
    case 14:
      return sameName(n, "content-length") ? kContentLength : kOther;
    case 16:
      if (sameName(n, "content-encoding")) return 0;
      if (sameName(n, "content-language")) return 1;
      if (sameName(n, "proxy-connection")) return kConnection;
      return kOther;
    case 17:
      return sameName(n, "transfer-encoding") ? kTransferEncoding : kOther;
    default:
      return kOther;
  }
}

template <size_t N>
bool sameToken(std::string_view token, const char (&lower)[N]) {
  return token.size() == N - 1 && sameName(token.data(), lower);
}

// The elements of a comma-separated token list, read as Beast reads them:
// empty elements and whitespace around commas are skipped; anything else
// that is not a token, or two tokens without a comma between them, makes
// the list malformed and ends it.
class TokenList {
 public:
  explicit TokenList(std::string_view s) : it_(s.data()), end_(s.data() + s.size()) {}
  bool Next(std::string_view& token) {
    for (;;) {
      while (it_ != end_ && isBlank(*it_)) ++it_;
      if (it_ == end_) return false;
      if (isToken(*it_)) {
        if (needComma_) return fail();
        const char* start = it_;
        while (it_ != end_ && isToken(*it_)) ++it_;
        token = std::string_view(start, static_cast<size_t>(it_ - start));
        needComma_ = true;
        return true;
      }
      if (*it_ != ',') return fail();
      needComma_ = false;
      ++it_;
    }
  }
  bool Malformed() const { return bad_; }

 private:
  bool fail() {
    bad_ = true;
    it_ = end_;
    return false;
  }
  const char* it_;
  const char* end_;
  bool needComma_ = false;
  bool bad_ = false;
};

bool parseDecimal(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    n = n * 10 + d;
  }
  v = n;
  return true;
}

}  // namespace

ResponseParser::ResponseParser(ResponseFields& fields, bool headRequest, size_t headerLimit)
    : fields_(fields), headerLimit_(headerLimit), head_(headRequest) {
  fields_.Clear();
}

size_t ResponseParser::Put(const void* data, size_t size, error_code& ec) {
  ec = {};
  if (size == 0) return 0;
  const char* p = static_cast<const char*>(data);
  if (state_ == State::kNothingYet) state_ = State::kStatusLine;
  // The header's end is a stop of its own, as with Beast's parser: the
  // caller looks at the header before it hands over body bytes.
  if (!IsHeaderDone()) return putHeader(p, size, ec);
  return putBody(p, size, ec);
}

error_code ResponseParser::PutEof() {
  switch (state_) {
    case State::kNothingYet:
      return HTTPError::end_of_stream;
    case State::kBodyToEof:
      state_ = State::kDone;
      return {};
    case State::kDone:
      return {};
    default:
      return HTTPError::partial_message;
  }
}

bool ResponseParser::KeepAlive() const {
  if (http11_ ? close_ : !keepAlive_) return false;
  return !toEof_;
}

size_t ResponseParser::putHeader(const char* p, size_t size, error_code& ec) {
  size_t used = 0;
  while (!IsHeaderDone()) {
    const char* line = p + used;
    const size_t avail = size - used;
    const void* lf = avail > scanned_ ? std::memchr(line + scanned_, '\n', avail - scanned_) : nullptr;
    if (lf == nullptr) {
      // The rest of the line comes with the next bytes; they are searched
      // from here on, so a long line fed in small pieces costs no rescans.
      scanned_ = avail;
      if (headerBytes_ + avail >= headerLimit_) ec = HTTPError::header_limit;
      return used;
    }
    const size_t lineSize = static_cast<size_t>(static_cast<const char*>(lf) - line) + 1;
    scanned_ = 0;
    headerBytes_ += lineSize;
    if (headerBytes_ > headerLimit_) {
      ec = HTTPError::header_limit;
      return used;
    }
    // The line without its line end; a bare LF is reported by the line's
    // own checks, as Beast reports it.
    std::string_view text(line, lineSize - 1);
    const bool crlf = !text.empty() && text.back() == '\r';
    if (crlf) text.remove_suffix(1);
    if (state_ == State::kStatusLine) {
      ec = statusLine(text);
      if (!ec && !crlf) ec = HTTPError::bad_reason;
      if (!ec) state_ = State::kFields;
    } else if (text.empty()) {
      if (crlf)
        finishHeader();
      else
        ec = HTTPError::bad_field;
    } else {
      ec = fieldLine(text);
      if (!ec && !crlf) ec = HTTPError::bad_value;
    }
    if (ec) return used;
    used += lineSize;
  }
  return used;
}

error_code ResponseParser::statusLine(std::string_view line) {
  // HTTP-version SP 3DIGIT SP reason-phrase
  if (line.size() < 9 || line.substr(0, 5) != "HTTP/" || !isDigit(line[5]) || line[6] != '.' ||
      !isDigit(line[7]))
    return HTTPError::bad_version;
  const int version = (line[5] - '0') * 10 + (line[7] - '0');
  if (version != 10 && version != 11) return HTTPError::bad_version;
  if (line[8] != ' ') return HTTPError::bad_version;
  if (line.size() < 13 || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) || line[12] != ' ')
    return HTTPError::bad_status;
  const std::string_view reason = line.substr(13);
  for (char c : reason) {
    if (c == '\r') return HTTPError::bad_line_ending;
    if (!isText(c)) return HTTPError::bad_reason;
  }
  http11_ = version == 11;
  status_ = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
  fields_.SetReason(reason);
  return {};
}

error_code ResponseParser::fieldLine(std::string_view line) {
  // name ":" OWS value OWS; a line that starts with whitespace (a folded
  // continuation) has no name and is refused.
  // The line end (CR or LF) follows `line` in the caller's buffer and is
  // neither a token nor a blank: it stops the two scans below.
  const char* p = line.data();
  const char* end = p + line.size();
  const char* colon = p;
  while (isToken(*colon)) ++colon;
  if (colon == p || colon == end || *colon != ':') return HTTPError::bad_field;
  const char* first = colon + 1;
  while (isBlank(*first)) ++first;
  // Eight value bytes at a time; the last word ends with the line and may
  // reach back into the name, whose bytes pass the same check.
  const char* q = first;
  for (; end - q >= 8; q += 8)
    if (hasControl(load8(q))) break;
  if (end - q < 8 && q != end && end - p >= 8 && !hasControl(load8(end - 8))) q = end;
  for (; q != end; ++q) {
    if (isText(*q)) continue;
    return *q == '\r' ? HTTPError::bad_line_ending : HTTPError::bad_value;
  }
  const char* last = end;
  while (last != first && isBlank(last[-1])) --last;
  const std::string_view value(first, static_cast<size_t>(last - first));

  const int kind = fieldKind(std::string_view(p, static_cast<size_t>(colon - p)));
  if (kind == kOther) return {};
  if (kind < static_cast<int>(kResponseHeaders.size())) {
    fields_.AddAt(static_cast<size_t>(kind), value);
    return {};
  }
  return framingField(kind, value);
}

error_code ResponseParser::framingField(int kind, std::string_view value) {
  std::string_view token;
  if (kind == kConnection) {
    // Usually one token.
    if (sameToken(value, "keep-alive")) {
      keepAlive_ = true;
      return {};
    }
    if (sameToken(value, "close")) {
      close_ = true;
      return {};
    }
    TokenList list(value);
    bool close = false;
    bool keepAlive = false;
    while (list.Next(token)) {
      close = close || sameToken(token, "close");
      keepAlive = keepAlive || sameToken(token, "keep-alive");
    }
    if (list.Malformed()) return HTTPError::bad_value;
    close_ = close_ || close;
    keepAlive_ = keepAlive_ || keepAlive;
    return {};
  }

  if (kind == kContentLength) {
    // A list of equal numbers ("5, 5") is one length; differing ones,
    // here or against an earlier Content-Length, are refused.
    if (chunked_) return HTTPError::bad_content_length;
    uint64_t v = 0;
    if (parseDecimal(value, v)) {  // usually one number
      if (hasLength_ && v != contentLength_) return HTTPError::multiple_content_length;
      contentLength_ = v;
      hasLength_ = true;
      return {};
    }
    TokenList check(value);
    size_t tokens = 0;
    while (check.Next(token)) ++tokens;
    if (tokens == 0 || check.Malformed() ||
        tokens != 1 + static_cast<size_t>(std::count(value.begin(), value.end(), ',')))
      return HTTPError::bad_content_length;
    TokenList list(value);
    while (list.Next(token)) {
      if (!parseDecimal(token, v)) return HTTPError::bad_content_length;
      if (hasLength_ && v != contentLength_) return HTTPError::multiple_content_length;
      contentLength_ = v;
      hasLength_ = true;
    }
    return {};
  }

  // Transfer-Encoding: chunked when "chunked" is the last coding; any
  // other last coding leaves the body to the close.
  if (chunked_ || hasLength_) return HTTPError::bad_transfer_encoding;
  TokenList list(value);
  bool sawChunked = false;
  while (list.Next(token)) {
    if (sawChunked) return {};  // a coding after "chunked"
    sawChunked = sameToken(token, "chunked");
  }
  chunked_ = sawChunked;
  return {};
}

void ResponseParser::finishHeader() {
  headerBytes_ = 0;
  if (head_ || status_ / 100 == 1 || status_ == 204 || status_ == 304) {
    state_ = State::kDone;
  } else if (hasLength_) {
    length_ = contentLength_;
    state_ = length_ > 0 ? State::kBody : State::kDone;
  } else if (chunked_) {
    length_ = 0;
    state_ = State::kChunkSize;
  } else {
    toEof_ = true;
    state_ = State::kBodyToEof;
  }
}

size_t ResponseParser::emit(const char* p, size_t n) {
  n = std::min(n, room_);
  if (n == 0) return 0;
  std::memcpy(out_, p, n);
  out_ += n;
  room_ -= n;
  return n;
}

size_t ResponseParser::putBody(const char* p, size_t size, error_code& ec) {
  switch (state_) {
    case State::kBody: {
      const size_t n = emit(p, static_cast<size_t>(std::min<uint64_t>(length_, size)));
      length_ -= n;
      if (length_ == 0) state_ = State::kDone;
      return n;
    }
    case State::kBodyToEof:
      return emit(p, size);
    case State::kDone:
      return 0;
    default:
      return putChunked(p, size, ec);
  }
}

size_t ResponseParser::putChunked(const char* p, size_t size, error_code& ec) {
  size_t i = 0;
  while (i < size && state_ != State::kDone) {
    const char c = p[i];
    switch (state_) {
      case State::kChunkSize: {
        const int d = hexValue(c);
        if (d >= 0) {
          if (length_ > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / 16) {
            ec = HTTPError::bad_chunk;
            return i;
          }
          length_ = length_ * 16 + static_cast<uint64_t>(d);
          sizeDigits_ = true;
        } else if (!sizeDigits_) {
          ec = HTTPError::bad_chunk;
          return i;
        } else if (c == '\r') {
          state_ = State::kChunkSizeLF;
        } else if (c == ';' || isBlank(c)) {
          state_ = State::kChunkExt;
        } else {
          ec = HTTPError::bad_chunk_extension;
          return i;
        }
        ++i;
        break;
      }
      case State::kChunkExt:
        // Extensions are dropped unread: any byte up to the line end.
        if (c == '\r') {
          state_ = State::kChunkSizeLF;
        } else if (c == '\n') {
          ec = HTTPError::bad_chunk_extension;
          return i;
        }
        ++i;
        break;
      case State::kChunkSizeLF:
        if (c != '\n') {
          ec = HTTPError::bad_line_ending;
          return i;
        }
        sizeDigits_ = false;
        state_ = length_ == 0 ? State::kTrailerStart : State::kChunkData;
        ++i;
        break;
      case State::kChunkData: {
        if (room_ == 0) return i;
        const size_t n = emit(p + i, static_cast<size_t>(std::min<uint64_t>(length_, size - i)));
        length_ -= n;
        i += n;
        if (length_ == 0) state_ = State::kChunkDataCR;
        break;
      }
      case State::kChunkDataCR:
      case State::kChunkDataLF:
        if (c != (state_ == State::kChunkDataCR ? '\r' : '\n')) {
          ec = HTTPError::bad_chunk;
          return i;
        }
        state_ = state_ == State::kChunkDataCR ? State::kChunkDataLF : State::kChunkSize;
        ++i;
        break;
      case State::kTrailerStart:
      case State::kTrailerLine:
        // Trailer lines are dropped; only their size and line ends count.
        if (++headerBytes_ > headerLimit_) {
          ec = HTTPError::header_limit;
          return i;
        }
        if (c == '\n') {
          ec = HTTPError::bad_line_ending;
          return i;
        }
        if (c == '\r') {
          state_ = state_ == State::kTrailerStart ? State::kLastLF : State::kTrailerLF;
        } else {
          state_ = State::kTrailerLine;
        }
        ++i;
        break;
      case State::kTrailerLF:
      case State::kLastLF:
        if (c != '\n') {
          ec = HTTPError::bad_line_ending;
          return i;
        }
        state_ = state_ == State::kLastLF ? State::kDone : State::kTrailerStart;
        ++i;
        break;
      default:
        return i;
    }
  }
  return i;
}

}  // namespace veilgate::httpproxy
