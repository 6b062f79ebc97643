// Test helper: points the process logger at a temporary file for the life of
// the object and reads back what was written.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace veilgate::log::testing {

class Capture {
 public:
  Capture() {
    char path[] = "/tmp/vg-log-test-XXXXXX";
    fd_ = ::mkstemp(path);
    if (fd_ >= 0) {
      ::unlink(path);
      // O_APPEND so concurrent writers never overwrite each other's bytes.
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_APPEND);
    }
    SetOutputFdForTest(fd_);
  }
  ~Capture() {
    SetOutputFdForTest(STDERR_FILENO);
    if (fd_ >= 0) ::close(fd_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool Ok() const { return fd_ >= 0; }

  std::string Text() const {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  // Waits until the text written contains `part`, for at most `timeout`:
  // what a service logs after its client has seen the answer lands a moment
  // later, and on a busy machine that moment can be long.
  bool WaitForText(std::string_view part,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitFor([&](const std::string& text) { return text.find(part) != std::string::npos; }, timeout);
  }

  // Waits until `done(Text())` holds, for at most `timeout`; the last check
  // runs after the deadline, so a slow writer is still seen.
  template <typename Pred>
  bool WaitFor(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done(Text())) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The lines written, without their newlines; a last piece without a
  // newline (which the logger never writes) shows up as a line too.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) {
        lines.push_back(text.substr(start) + "<no newline>");
        break;
      }
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

 private:
  int fd_ = -1;
};

// The part of a line after the time stamp: "INF > message a=1".
inline std::string AfterTime(const std::string& line) {
  size_t sp = line.find(' ');
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

}  // namespace veilgate::log::testing
