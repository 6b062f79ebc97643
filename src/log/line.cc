#include "log/line.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace veilgate::log::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kTruncatedMark = " ...(truncated)";

// The escape of one byte in Go's %q form, or an empty view when it stands as is.
// `tmp` holds \xNN forms.
std::string_view escapeOf(unsigned char c, char (&tmp)[4]) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\v':
      return "\\v";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) {
    tmp[0] = '\\';
    tmp[1] = 'x';
    tmp[2] = kHex[c >> 4];
    tmp[3] = kHex[c & 0xf];
    return std::string_view(tmp, 4);
  }
  return {};
}

// Byte tables, one lookup per byte of a line's texts: which bytes a message
// escapes (control bytes and DEL), which a quoted value escapes (those and
// the quote and backslash), and which make a value need its quotes.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet kMessageEscapes = [] {
  ByteSet set{};
  for (int c = 0; c < 0x20; ++c) set[c] = true;
  set[0x7f] = true;
  return set;
}();
constexpr ByteSet kValueEscapes = [] {
  ByteSet set = kMessageEscapes;
  set['"'] = true;
  set['\\'] = true;
  return set;
}();
constexpr ByteSet kQuoteNeeded = [] {
  ByteSet set = kValueEscapes;
  set[' '] = true;
  set['='] = true;
  return set;
}();

// Appends text, escaping the bytes of `special`; runs of ordinary bytes are
// copied in one piece.
void appendWithEscapes(LineBuffer& out, std::string_view text, const ByteSet& special) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!special[c]) continue;
    char tmp[4];
    std::string_view esc = escapeOf(c, tmp);
    if (esc.empty()) {
      tmp[0] = '\\';
      tmp[1] = static_cast<char>(c);
      esc = std::string_view(tmp, 2);
    }
    out.Append(text.substr(start, i - start));
    out.Append(esc);
    start = i + 1;
  }
  out.Append(text.substr(start));
}

}  // namespace

bool LineBuffer::grow(size_t need) {
  if (need <= cap_) return true;
  if (cap_ >= kMaxSize) return false;
  size_t newCap = cap_ == 0 ? kStartSize : cap_;
  while (newCap < need && newCap < kMaxSize) newCap *= 2;
  if (newCap > kMaxSize) newCap = kMaxSize;
  auto bigger = std::make_unique<char[]>(newCap);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  cap_ = newCap;
  return need <= cap_;
}

void LineBuffer::Append(std::string_view text) {
  // Once something was cut, later pieces would only make the line misleading.
  if (truncated_ || text.empty()) return;
  size_t need = size_ + text.size() + kReserve;
  if (need > cap_ && !grow(need)) {
    size_t room = cap_ - kReserve - size_;
    text = text.substr(0, room);
    truncated_ = true;
  }
  std::memcpy(data_.get() + size_, text.data(), text.size());
  size_ += text.size();
}

std::string_view LineBuffer::Finish(std::string_view colorReset) {
  if (cap_ == 0) grow(kStartSize);
  // kReserve covers these, so they never fail.
  auto put = [this](std::string_view s) {
    std::memcpy(data_.get() + size_, s.data(), s.size());
    size_ += s.size();
  };
  if (truncated_) {
    put(colorReset);
    put(kTruncatedMark);
  }
  put("\n");
  return std::string_view(data_.get(), size_);
}

LineBuffer& ThreadLine() {
  thread_local LineBuffer line;
  line.Reset();
  return line;
}

size_t FormatTime(long sec, char* out) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) {
    std::memcpy(out, "0000-00-00T00:00:00Z", 20);
    return 20;
  }
  size_t n = strftime(out, 26, "%Y-%m-%dT%H:%M:%S", &tm);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out[n++] = 'Z';
    return n;
  }
  out[n++] = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  long hours = offset / 3600;
  long minutes = (offset % 3600) / 60;
  out[n++] = static_cast<char>('0' + hours / 10 % 10);
  out[n++] = static_cast<char>('0' + hours % 10);
  out[n++] = ':';
  out[n++] = static_cast<char>('0' + minutes / 10);
  out[n++] = static_cast<char>('0' + minutes % 10);
  return n;
}

std::string_view NowText() {
  // localtime_r takes a process-wide lock inside glibc: do it once a second
  // per thread, not once a line.
  struct Cache {
    long sec = LONG_MIN;
    char text[48];
    size_t len = 0;
  };
  thread_local Cache cache;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != cache.sec) {
    cache.len = FormatTime(ts.tv_sec, cache.text);
    cache.sec = ts.tv_sec;
  }
  return std::string_view(cache.text, cache.len);
}

void AppendEscaped(LineBuffer& out, std::string_view text) { appendWithEscapes(out, text, kMessageEscapes); }

bool NeedsQuote(std::string_view text) {
  if (text.empty()) return true;
  for (unsigned char c : text) {
    if (kQuoteNeeded[c]) return true;
  }
  return false;
}

void AppendValue(LineBuffer& out, std::string_view text) {
  if (!NeedsQuote(text)) {
    out.Append(text);
    return;
  }
  out.Append('"');
  appendWithEscapes(out, text, kValueEscapes);
  out.Append('"');
}

std::string_view ShortFile(std::string_view path) {
  // Code under tests/ and bench/ logs too; their paths read the same way.
  for (std::string_view top : {"/src/", "/tests/", "/bench/"}) {
    if (path.starts_with(top.substr(1))) return path;
    size_t pos = path.rfind(top);
    if (pos != std::string_view::npos) return path.substr(pos + 1);
  }
  return path;
}

void WriteLine(int fd, std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    if (n == 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace veilgate::log::detail
