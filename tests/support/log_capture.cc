/*
 * Sends the logger's output to an unlinked temporary file and searches it. Text() rereads the
 * whole file on each call, and the line searches and waits build on it, so a polling test sees
 * output as it arrives. The logger's output is process-wide and the destructor sets it to stderr,
 * not to an earlier target, so captures must not be nested.
 */
#include "log_capture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

namespace veilgate::support {

// The level is saved in the initialiser list, before the body lowers it to Debug.
LogCapture::LogCapture(Levels levels) : everyLevel_(levels == Levels::All), savedLevel_(log::MinLevel()) {
  char path[] = "/tmp/vg-log-test-XXXXXX";
  fd_ = ::mkstemp(path);
  // With its name removed, the file lives on through the descriptor alone and vanishes when that
  // closes, even if the test crashes.
  if (fd_ >= 0) {
    ::unlink(path);
    // O_APPEND so concurrent writers never overwrite each other's bytes.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_APPEND);
  }
  if (everyLevel_) {
    log::SetColor(false);
    log::SetSourceLocations(false);
    log::SetMinLevel(log::Level::Debug);
  }
  log::SetOutputFdForTest(fd_);
}

LogCapture::~LogCapture() {
  // The logger must leave the descriptor before it is closed, or a late line could go to whatever
  // file gets the same number next.
  log::SetOutputFdForTest(STDERR_FILENO);
  if (everyLevel_) {
    log::SetMinLevel(savedLevel_);
    log::SetColorFromEnvironment();
  }
  if (fd_ >= 0) ::close(fd_);
}

std::string LogCapture::Text() const {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    // Reading at an explicit offset leaves the shared file position alone. An error ends the loop
    // just as end of file does, so a capture without a file reads as empty.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  const std::string text = Text();
  size_t start = 0;
  // "a\nb" gives "a" and "b<no newline>"; empty text gives no lines.
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start) + "<no newline>");
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool LogCapture::WaitForText(std::string_view part, std::chrono::milliseconds limit) const {
  return WaitFor([&](const std::string& text) { return text.find(part) != std::string::npos; }, limit);
}

std::string LogCapture::FindLine(std::string_view level, std::string_view message,
                                 const std::vector<std::string>& parts) const {
  std::istringstream lines(Text());
  std::string line;
  // The surrounding spaces and the "> " tie the match to the line's layout: level "INF" with
  // message "started" finds "... INF > started port=1", but not a line that has "started" later in
  // its message.
  const std::string levelTag = " " + std::string(level) + " ";
  const std::string messageTag = "> " + std::string(message);
  while (std::getline(lines, line)) {
    if (line.find(levelTag) == std::string::npos) continue;
    if (line.find(messageTag) == std::string::npos) continue;
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return line;
  }
  return {};
}

std::string LogCapture::WaitForLine(std::string_view level, std::string_view message,
                                    const std::vector<std::string>& parts,
                                    std::chrono::milliseconds limit) const {
  std::string line;
  // Each try overwrites the line, so after a timeout it is empty.
  WaitUntil([&] { return !(line = FindLine(level, message, parts)).empty(); }, limit);
  return line;
}

// A line without a space is returned whole.
std::string AfterTime(const std::string& line) {
  const size_t sp = line.find(' ');
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

}  // namespace veilgate::support
