/*
 * Reads list text from a file or an HTTP(S) URL, cuts it into lines for a sink, and runs loads on
 * a background thread. ReadListSource picks the source and pushes raw chunks through a
 * LineSplitter; FetchURL wraps one blocking libcurl transfer whose callbacks share a Transfer.
 * ReloadWorker knows nothing about lists: it calls the two functions given to it, the first once
 * and the second at an interval, with one mutex and one condition variable around its stop flag
 * and load counter. The rest is error text and lower-casing that ignores the process locale.
 */
#include "acl/list_source.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>

#include "base/quote.h"

namespace veilgate::acl {

namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// --- HTTP ---------------------------------------------------------------

// Tells the final response's header block from those of redirects and
// interim (1xx) responses, which libcurl also passes through the header callback.
struct HeaderState {
  long status = 0;
  bool location = false;
  bool final = false;
};

// The prefix must already be lower-case: only ASCII letters of text are folded, so a prefix
// written "Location:" would match nothing.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Reads up to three digits after the first space: "HTTP/1.1 301 Moved" has it at index 8 and
// builds 3, 30, 301. No space, or a non-digit among them, gives 0, which onHeaderLine takes for a
// final status.
long parseStatus(std::string_view statusLine) {
  size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return 0;
  long status = 0;
  for (size_t i = sp + 1; i < statusLine.size() && i < sp + 4; ++i) {
    char c = statusLine[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

bool followedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one FetchURL call, passed to both callbacks as their user pointer. options is borrowed
// and must outlive the transfer; aborted records that onBody refused bytes.
struct Transfer {
  const FetchOptions* options;
  HeaderState header;
  bool responded = false;
  bool aborted = false;

  // Latches on the first call, so onResponse runs at most once although headers, body chunks and
  // the end of a good transfer can all lead here.
  void respond() {
    if (responded) return;
    responded = true;
    if (options->onResponse) options->onResponse();
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (t->responded) return size * count;  // trailers
  if (startsWithNoCase(line, "http/")) {
    // Each status line resets the block, so the Location of an earlier hop cannot linger: a 302
    // with Location passes silently, then the 200 after it is announced at its blank line.
    t->header = HeaderState{parseStatus(line), false, false};
  } else if (startsWithNoCase(line, "location:")) {
    t->header.location = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = t->header.status;
    bool interim = status >= 100 && status < 200;
    // Without a Location there is nowhere to go, so such a redirect status counts as the final
    // response.
    bool redirect = followedRedirect(status) && t->header.location;
    if (!interim && !redirect) t->respond();
  }
  return size * count;
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->respond();  // a body only ever comes from the final response
  if (t->options->onBody && !t->options->onBody(std::string_view(data, size * count))) {
    t->aborted = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  return size * count;
}

// List threads may make their first fetch at the same moment, and curl_global_init is not
// thread-safe in every libcurl build.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- Lower-casing ---------------------------------------------------------

// The simple case mapping of the whole Unicode range, independent of the
// process locale (which may be "C", where towlower knows ASCII only).
locale_t utf8Locale() {
  // Created on first use and kept for the life of the process. newlocale returns a null locale on
  // failure; lowerCodePoint then leaves non-ASCII letters unchanged.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Decodes one code point at text[i]; returns its length, or 0 for a byte that
// starts no valid sequence (overlong forms and surrogates are invalid too).
size_t decodeUTF8(std::string_view text, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  size_t len;
  char32_t v;
  char32_t min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking first keeps the loop below
  // inside the view.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // min exposes overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach. E2
  // 82 AC passes, building 2, 0x82 and then 0x20AC, which is above 0x800.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// Checks nothing, so callers must pass an encodable code point. 0xE9 becomes C3 A9.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t lowerCodePoint(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(0)) return cp;
  wint_t lower = towlower_l(static_cast<wint_t>(cp), loc);
  // Never let a mapping produce something that cannot be encoded back.
  if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) return cp;
  return static_cast<char32_t>(lower);
}

}  // namespace

// --- Lines ------------------------------------------------------------------

bool IsURL(std::string_view path) { return path.starts_with("http://") || path.starts_with("https://"); }

// A false from the sink is sticky: later Feed calls drop their input and Finish delivers nothing.
// The view may point into the read buffer or pending_, so the sink must copy what it keeps.
bool LineSplitter::deliver(std::string_view line) {
  if (!sink_(dropCR(line))) stopped_ = true;
  return !stopped_;
}

// pending_ carries an unfinished line between calls: "ab" followed by "c\nd" delivers "abc" and
// keeps "d". False tells the reader to stop supplying bytes.
bool LineSplitter::Feed(std::string_view bytes) {
  while (!stopped_ && !bytes.empty()) {
    size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      if (pending_.size() + bytes.size() >= kMaxListLine) {
        stopped_ = true;  // this line can no longer end in time
        pending_.clear();
        break;
      }
      pending_.append(bytes);
      break;
    }
    std::string_view piece = bytes.substr(0, lf);
    bytes.remove_prefix(lf + 1);
    // A line of exactly kMaxListLine bytes is already too long. A trailing CR counts, since
    // deliver drops it only later.
    if (pending_.size() + piece.size() >= kMaxListLine) {
      stopped_ = true;
      pending_.clear();
      break;
    }
    if (pending_.empty()) {
      deliver(piece);  // the common case: no copy
    } else {
      pending_.append(piece);
      deliver(pending_);
      pending_.clear();  // keeps its capacity for the next split line
    }
  }
  return !stopped_;
}

// Delivers a last line that lacks its line feed. Input ending in a line feed leaves pending_
// empty, so no extra empty line appears.
void LineSplitter::Finish() {
  if (stopped_ || pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  deliver(line);
}

Error OSError(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(fmt::format("{} {}: {}", op, path, text));
}

// Fails only when the file cannot be opened or no final response arrives. Once reading has begun
// the result is Ok, even if the sink or the line limit ended it early, and lines already delivered
// stay delivered.
Status ReadListSource(const log::Logger& logger, std::string_view path, std::string_view urlAnnouncement,
                      const LineSink& sink) {
  LineSplitter splitter(sink);
  if (IsURL(path)) {
    VG_INFO(logger, urlAnnouncement);
    FetchOptions options;
    options.timeout = std::chrono::seconds(30);
    // For libcurl, -1 means no limit on redirects.
    options.maxRedirects = -1;
    options.onResponse = [&] { VG_INFO(logger, fmt::format("(re)fetching URL: {}", path)); };
    options.onBody = [&](std::string_view bytes) { return splitter.Feed(bytes); };
    FetchResult fetched = FetchURL(path, options);
    if (!fetched.responded) {
      Error e = fetched.error.value_or(Error("no response"));
      VG_ERROR(logger, e.Message());
      return std::unexpected(std::move(e));
    }
    // A transfer that broke off after the response began (time-out, reset,
    // a line over the limit) ends the list where it broke: no failure.
    splitter.Finish();
    return Ok();
  }

  std::string file(path);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OSError("open", path, errno));
  VG_INFO(logger, fmt::format("(re)loading file: {}", path));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error that ends the list silently
    if (!splitter.Feed(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::close(fd);
  splitter.Finish();
  return Ok();
}

// Blocks until the transfer ends. An error can come together with responded set, when the transfer
// broke off midway, so callers must look at both. The HTTP status is not judged: a complete 404
// leaves error empty and its body goes to onBody.
FetchResult FetchURL(std::string_view url, const FetchOptions& options) {
  initCurlOnce();
  FetchResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    result.error = Error(fmt::format("Get {}: cannot create an HTTP client", Quote(url)));
    return result;
  }
  Transfer transfer{&options, {}, false, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  // libcurl needs a NUL-terminated string, which a string_view does not promise.
  std::string target(url);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect cannot lead to another scheme such as file.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.maxRedirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // libcurl unpacks the reply itself, so onBody sees and counts plain bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "veilgate");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBodyBytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    transfer.respond();  // an empty body after a header block we did not recognise
  } else {
    std::string why = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // libcurl would only report a failed write here, which hides that the reader chose to stop.
    if (transfer.aborted) why = "body reading stopped by the reader";
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Generic;
    result.error = Error(fmt::format("Get {}: {}", Quote(url), why), kind);
  }
  result.responded = transfer.responded;
  return result;
}

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decodeUTF8(text, i, &cp);
    if (len == 0) {
      // One replacement character per bad byte, then decoding resumes at the next byte: a lone E2
      // 82 at the end yields two.
      appendUTF8(out, 0xFFFD);
      ++i;
      continue;
    }
    appendUTF8(out, lowerCodePoint(cp));
    i += len;
  }
  return out;
}

// --- Background loading -----------------------------------------------------

void ReloadWorker::Start(std::function<bool()> firstLoad, std::function<void()> reload,
                         std::chrono::nanoseconds interval, Tick tick) {
  // Assigning to a thread that is still joinable would terminate the process. The old thread must
  // also be gone before stop_ is cleared, or it could miss the request and run on.
  Stop();
  {
    std::lock_guard lk(mu_);
    stop_ = false;
  }
  thread_ = std::thread(&ReloadWorker::run, this, std::move(firstLoad), std::move(reload), interval, tick);
}

// Waits for a load in progress, which is not interrupted. Must not be called from the load
// functions, as the thread would join itself; calling it again or before Start is harmless.
void ReloadWorker::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t ReloadWorker::Loads() const {
  std::lock_guard lk(mu_);
  return loads_;
}

bool ReloadWorker::WaitForLoads(uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return loads_ >= n; });
}

// Counts finished attempts, failed ones included. Stop and WaitForLoads share cv_, so every waiter
// is woken to test its own condition.
void ReloadWorker::countLoad() {
  {
    std::lock_guard lk(mu_);
    ++loads_;
  }
  cv_.notify_all();
}

void ReloadWorker::run(std::function<bool()> firstLoad, std::function<void()> reload,
                       std::chrono::nanoseconds interval, Tick tick) {
  using Clock = std::chrono::steady_clock;
  // A period of centuries is "never"; capping it keeps the deadline arithmetic in range.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  if (interval > kLongest) interval = kLongest;

  auto next = Clock::now() + interval;
  bool keepGoing = firstLoad();
  countLoad();
  // A failed first load or a zero interval ends the thread for good. The load is counted before
  // this, so waiters still wake.
  if (!keepGoing || interval <= std::chrono::nanoseconds::zero()) return;
  // Otherwise the period runs from before the first load: with 10 s and a 12 s load, the first
  // reload would follow at once.
  if (tick == Tick::AfterFirstLoad) next = Clock::now() + interval;

  std::unique_lock lk(mu_);
  for (;;) {
    // The predicate is tested before waiting, so a stop requested during a load wins over a
    // deadline already past.
    if (cv_.wait_until(lk, next, [&] { return stop_; })) break;
    // Loading without the lock keeps Stop and Loads responsive, and countLoad takes the same mutex
    // itself.
    lk.unlock();
    reload();
    countLoad();
    lk.lock();
    // Like a ticker with a one-slot channel: ticks missed during a slow
    // load collapse into one immediate reload.
    next += interval;
    // With a 10 s interval, a reload due at 10 that ends at 35 moves next to 20, then to 35; the
    // one after is due at 45, if that reload is quick.
    if (auto now = Clock::now(); next < now) next = now;
  }
}

}  // namespace veilgate::acl
