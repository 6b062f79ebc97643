// Points the process logger at a temporary file for the life of the object
// and reads back what was written.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "wait.h"

namespace veilgate::support {

// What the capture shows: the logger's settings as they are, or every level
// without colour and source locations until the capture goes.
enum class Levels { AsSet, All };

class LogCapture {
 public:
  explicit LogCapture(Levels levels = Levels::AsSet);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool Ok() const { return fd_ >= 0; }
  std::string Text() const;

  // The lines written, without their newlines; a last piece without a
  // newline (which the logger never writes) shows up as a line too.
  std::vector<std::string> Lines() const;

  // Waits until `done(Text())` holds, for at most `limit`.
  template <typename Pred>
  bool WaitFor(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    return WaitUntil([&] { return done(Text()); }, limit);
  }
  // Waits until the text written contains `part`, for at most `limit`.
  bool WaitForText(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

  // The first line at `level` ("DBG", "INF", "WRN", "ERR") whose message
  // starts with `message` and that holds every one of `parts`, waiting for
  // it up to `limit`; empty when none came.
  std::string WaitForLine(std::string_view level, std::string_view message,
                          const std::vector<std::string>& parts = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // The same without waiting.
  std::string FindLine(std::string_view level, std::string_view message,
                       const std::vector<std::string>& parts = {}) const;
  bool Has(std::string_view level, std::string_view message) const {
    return !FindLine(level, message).empty();
  }

 private:
  int fd_ = -1;
  bool everyLevel_ = false;
  log::Level savedLevel_ = log::Level::Debug;
};

// The part of a line after the time stamp: "INF > message a=1".
std::string AfterTime(const std::string& line);

}  // namespace veilgate::support
