// What the domain, CIDR and GeoIP lists share: reading a list from a file or
// an HTTP(S) URL line by line, the HTTP fetch itself, Unicode lower-casing,
// and the background thread that loads a list once and then periodically.
// Everything here blocks: it runs on a list's own thread, never on an event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "log/logger.h"

namespace veilgate::acl {

// A list line (its bytes before the line feed, a carriage return included)
// must be shorter than this; a longer one ends the reading.
inline constexpr size_t kMaxListLine = 64 * 1024;

// A list path names a URL only when it starts with exactly "http://" or
// "https://" (lower case); anything else is a file path.
bool IsURL(std::string_view path);

// Receives one line (without its line ending); returning false stops the reading.
using LineSink = std::function<bool(std::string_view line)>;

// Cuts a byte stream into lines as it arrives: a line ends at a line feed, a
// carriage return just before it is dropped, and the last line needs no line
// feed. A line reaching kMaxListLine bytes stops the splitter for good: the
// lines handed over before it are all there is. Holds at most one partial line.
class LineSplitter {
 public:
  explicit LineSplitter(LineSink sink) : sink_(std::move(sink)) {}

  // Hands over every complete line in bytes; false once the splitter has stopped.
  bool Feed(std::string_view bytes);
  // The stream ended (at its end or on a read error): hands over the last
  // line if it had no line feed, unless the splitter has stopped.
  void Finish();
  bool Stopped() const { return stopped_; }

 private:
  bool deliver(std::string_view line);

  LineSink sink_;
  std::string pending_;
  bool stopped_ = false;
};

// Reads the list at path line by line into sink. A URL is announced at info
// level with urlAnnouncement and fetched (30 s for everything, redirects
// followed, the status not examined); a file is opened. Fails only when the
// file cannot be opened or the request fails (that failure is logged at error
// level here); a read that breaks off later is no failure: the lines read up to
// then are all the list has.
Status ReadListSource(const log::Logger& logger, std::string_view path, std::string_view urlAnnouncement,
                      const LineSink& sink);

// One HTTP GET through libcurl, its body streamed to a callback.
struct FetchOptions {
  std::chrono::milliseconds timeout{30000};      // connection, redirects and body together
  long maxRedirects = -1;                        // -1: no limit but the time-out
  std::function<void()> onResponse;              // the final response's headers have arrived
  std::function<bool(std::string_view)> onBody;  // false aborts the transfer
};
struct FetchResult {
  bool responded = false;      // onResponse was called
  std::optional<Error> error;  // set when the transfer did not complete
};
FetchResult FetchURL(std::string_view url, const FetchOptions& options);

// Unicode lower-casing of UTF-8 text, code point by code point with the
// simple case mapping; a byte that is no valid UTF-8 becomes U+FFFD.
std::string ToLowerUnicode(std::string_view text);

// "open <path>: no such file or directory": an OS error in the words the logs use.
Error OSError(std::string_view op, std::string_view path, int errnum);

// The background thread of a reloadable list: runs the first load at once,
// then a reload every interval until Stop. Stop wakes the thread at once; a
// load in progress is finished first.
class ReloadWorker {
 public:
  enum class Tick {
    FromStart,      // the period counts from before the first load
    AfterFirstLoad  // the period counts from the end of the first load
  };

  ReloadWorker() = default;
  ~ReloadWorker() { Stop(); }
  ReloadWorker(const ReloadWorker&) = delete;
  ReloadWorker& operator=(const ReloadWorker&) = delete;

  // firstLoad returning false ends the thread without any reload; a zero
  // interval means the list is loaded once and never again.
  void Start(std::function<bool()> firstLoad, std::function<void()> reload, std::chrono::nanoseconds interval,
             Tick tick);
  // Idempotent; returns once the thread has ended.
  void Stop();

  // Loads finished so far (first load included), and a bounded wait for them.
  uint64_t Loads() const;
  bool WaitForLoads(uint64_t n, std::chrono::milliseconds limit) const;

 private:
  void run(std::function<bool()> firstLoad, std::function<void()> reload, std::chrono::nanoseconds interval,
           Tick tick);
  void countLoad();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  uint64_t loads_ = 0;
  std::thread thread_;
};

}  // namespace veilgate::acl
