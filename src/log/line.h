// Internal to the logger: the per-thread line buffer and the pieces a line
// is made of. Not for use outside src/log.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace veilgate::log::detail {

// A line under construction. It grows from kStartSize to kMaxSize and then
// truncates instead of growing further, so one huge value cannot make the
// logger allocate without bound; kReserve bytes always stay free for the
// truncation mark, the colour reset and the newline.
class LineBuffer {
 public:
  static constexpr size_t kStartSize = 8 * 1024;
  static constexpr size_t kMaxSize = 64 * 1024;
  static constexpr size_t kReserve = 32;

  void Reset() {
    size_ = 0;
    truncated_ = false;
  }
  void Append(std::string_view text);
  void Append(char c) {
    if (size_ + kReserve < cap_) {
      data_[size_++] = c;
    } else {
      Append(std::string_view(&c, 1));
    }
  }
  // Ends the line: the truncation mark if something was cut, then the newline.
  // `colorReset` is appended first when cut text may have left a colour open.
  std::string_view Finish(std::string_view colorReset);

  bool Truncated() const { return truncated_; }

 private:
  bool grow(size_t need);

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
  bool truncated_ = false;
};

// The calling thread's buffer, reset and ready for a new line.
LineBuffer& ThreadLine();

// "2024-05-01T13:45:07+02:00" for the current second, local time; cached per
// thread so most lines only read the clock.
std::string_view NowText();

// Formats the wall-clock second `sec` as local time with its UTC offset
// ("Z" when the offset is zero). Returns the length written into out (>= 32 bytes).
size_t FormatTime(long sec, char* out);

// Appends text with control bytes escaped (\n, \t, \xNN) but without quotes:
// a message must stay on its own line.
void AppendEscaped(LineBuffer& out, std::string_view text);
// Appends text as a field value: as it stands when it is a plain word, else
// in double quotes with Go-style escapes.
void AppendValue(LineBuffer& out, std::string_view text);
bool NeedsQuote(std::string_view text);

// "src/dns/server.cc" from "/work/main/src/dns/server.cc".
std::string_view ShortFile(std::string_view path);

// Writes the whole line to fd with one write(2) (retried only on EINTR or a
// short write).
void WriteLine(int fd, std::string_view line);

}  // namespace veilgate::log::detail
