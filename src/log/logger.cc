#include "log/logger.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "log/batch_state.h"
#include "log/line.h"

namespace veilgate::log {

namespace {

// The short name of a line's source file, worked out again only when the
// file changes: the names are string literals (VG_HERE), a handful per
// thread's work, and cutting one from its full path costs more than the
// rest of the line's prefix.
std::string_view shortFileOf(const char* file) {
  thread_local const char* lastFile = nullptr;
  thread_local std::string_view lastShort;
  if (file != lastFile) {
    lastShort = detail::ShortFile(file);
    lastFile = file;
  }
  return lastShort;
}

using detail::LineBuffer;

std::atomic<bool> gSourceLocations{false};
std::atomic<int> gOutputFd{STDERR_FILENO};

bool colorFromEnvironment() {
  const char* v = std::getenv("NO_COLOR");
  if (v == nullptr) return true;
  std::string_view text(v);
  constexpr std::string_view kOff = "true";
  bool off = text.size() == kOff.size() &&
             std::equal(text.begin(), text.end(), kOff.begin(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return !off;
}

// Lines written before start-up reads the environment already honour it.
std::atomic<bool> gColor{colorFromEnvironment()};

// ANSI styles of the console form.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[90m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";

struct LevelStyle {
  std::string_view name;
  std::string_view color;
};

LevelStyle styleOf(Level level) {
  switch (level) {
    case Level::Debug:
      return {"DBG", "\x1b[33m"};
    case Level::Info:
      return {"INF", "\x1b[32m"};
    case Level::Warn:
      return {"WRN", "\x1b[31m"};
    case Level::Error:
      return {"ERR", "\x1b[1;31m"};
    case Level::Fatal:
      return {"FTL", "\x1b[1;31m"};
    default:
      return {"???", kBold};  // entries without a level
  }
}

// One field to print: an event field, or (field == nullptr) a context pair.
struct Entry {
  Entry() = default;
  Entry(std::string_view k, const Field* f, std::string_view t)
      : key(k), field(f), text(t), isError(k == "error") {}
  std::string_view key;
  const Field* field = nullptr;
  std::string_view text;
  bool isError = false;  // worked out once, not at every comparison of the sort
};

static_assert(std::is_trivially_destructible_v<Entry>);

// The attached error leads; every other field follows in order of key.
bool before(const Entry& a, const Entry& b) {
  if (a.isError != b.isError) return a.isError;
  return a.key < b.key;
}

// Stable, allocation-free, and quick for the handful of fields a line has.
void insertionSort(Entry* entries, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    Entry cur = entries[i];
    size_t j = i;
    while (j > 0 && before(cur, entries[j - 1])) {
      entries[j] = entries[j - 1];
      --j;
    }
    entries[j] = cur;
  }
}

template <class T>
void appendNumber(LineBuffer& out, T value) {
  char tmp[64];
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, value);
  if (ec == std::errc()) out.Append(std::string_view(tmp, static_cast<size_t>(end - tmp)));
}

void appendFieldValue(LineBuffer& out, const Entry& e) {
  if (e.field == nullptr) {
    detail::AppendValue(out, e.text);
    return;
  }
  const Field& f = *e.field;
  switch (f.GetKind()) {
    case Field::Kind::Text:
      detail::AppendValue(out, f.Text());
      break;
    case Field::Kind::Int:
      appendNumber(out, f.Int());
      break;
    case Field::Kind::Uint:
      appendNumber(out, f.Uint());
      break;
    case Field::Kind::Bool:
      out.Append(f.Int() != 0 ? "true" : "false");
      break;
    case Field::Kind::Double:
      appendNumber(out, f.Double());
      break;
    case Field::Kind::Err:
      detail::AppendValue(out, f.Err().Message());
      break;
  }
}

void appendFields(LineBuffer& out, bool color,
                  const std::vector<std::pair<std::string, std::string>>* context,
                  std::initializer_list<Field> fields) {
  size_t n = fields.size() + (context ? context->size() : 0);
  if (n == 0) return;

  constexpr size_t kSmall = 32;
  // Raw room rather than an array of entries: a line has a handful of
  // fields, and setting up all 32 entries first cost more than the rest.
  alignas(Entry) unsigned char small[kSmall * sizeof(Entry)];
  Entry* entries = reinterpret_cast<Entry*>(small);
  if (n > kSmall) {
    // Rare: reused per thread, so even this stops allocating once warm.
    thread_local std::vector<Entry> big;
    big.resize(n);
    entries = big.data();
  }
  size_t k = 0;
  if (context) {
    for (const auto& [key, value] : *context) new (&entries[k++]) Entry(key, nullptr, value);
  }
  for (const Field& f : fields) new (&entries[k++]) Entry(f.Key(), &f, {});
  if (n <= kSmall) {
    insertionSort(entries, n);
  } else {
    std::stable_sort(entries, entries + n, before);
  }

  for (size_t i = 0; i < n; ++i) {
    const Entry& e = entries[i];
    const bool isError = e.isError;
    out.Append(' ');
    if (color) out.Append(kCyan);
    out.Append(e.key);
    out.Append('=');
    if (color) out.Append(isError ? kRed : kReset);
    appendFieldValue(out, e);
    if (color && isError) out.Append(kReset);
  }
}

// The lines gathered while a LineBatch lives on this thread.
struct Gathered {
  int depth = 0;
  size_t used = 0;
  // On an event loop's thread (GatherOnLoop): asks the loop to run
  // FlushLoopLines, once per gathering.
  void (*scheduleFlush)(void*) = nullptr;
  void* loop = nullptr;
  bool flushScheduled = false;
  char bytes[PIPE_BUF];

  void Flush(int fd) {
    if (used == 0) return;
    detail::WriteLine(fd, std::string_view(bytes, used));
    used = 0;
  }
};

Gathered& gathered() {
  thread_local Gathered g;
  return g;
}

// Writes a finished line now, or keeps it for the end of the batch or, on
// an event loop's thread, for the flush the loop runs after its ready work.
void writeOrGather(Level level, std::string_view line) {
  const int fd = gOutputFd.load(std::memory_order_relaxed);
  Gathered& g = gathered();
  const bool held = g.depth > 0 || g.scheduleFlush != nullptr;
  if (!held || level == Level::Fatal || line.size() > sizeof g.bytes) {
    g.Flush(fd);  // what came before goes first
    detail::WriteLine(fd, line);
    return;
  }
  if (g.used + line.size() > sizeof g.bytes) g.Flush(fd);
  std::memcpy(g.bytes + g.used, line.data(), line.size());
  g.used += line.size();
  if (g.depth == 0 && !g.flushScheduled && g.scheduleFlush != nullptr) {
    g.flushScheduled = true;
    g.scheduleFlush(g.loop);
  }
}

// Formats and writes one line. `where` is null when no location is to be shown.
void emit(Level level, const SourceLoc* where, std::string_view msg,
          const std::vector<std::pair<std::string, std::string>>* context,
          std::initializer_list<Field> fields) {
  bool color = gColor.load(std::memory_order_relaxed);
  LineBuffer& out = detail::ThreadLine();

  if (color) out.Append(kDim);
  out.Append(detail::NowText());
  if (color) out.Append(kReset);
  out.Append(' ');

  LevelStyle style = styleOf(level);
  if (color) out.Append(style.color);
  out.Append(style.name);
  if (color) out.Append(kReset);
  out.Append(' ');

  if (where != nullptr && where->file != nullptr && gSourceLocations.load(std::memory_order_relaxed)) {
    if (color) out.Append(kBold);
    out.Append(shortFileOf(where->file));
    out.Append(':');
    appendNumber(out, where->line);
    if (color) out.Append(kReset);
    out.Append(' ');
  }

  if (color) out.Append(kCyan);
  out.Append('>');
  if (color) out.Append(kReset);
  if (!msg.empty()) {
    out.Append(' ');
    detail::AppendEscaped(out, msg);
  }

  appendFields(out, color, context, fields);
  writeOrGather(level, out.Finish(color ? kReset : ""));
}

}  // namespace

LineBatch::LineBatch() { ++gathered().depth; }

void GatherOnLoop(void (*scheduleFlush)(void* loop), void* loop) {
  Gathered& g = gathered();
  g.scheduleFlush = scheduleFlush;
  g.loop = loop;
}

void FlushLoopLines() {
  Gathered& g = gathered();
  g.flushScheduled = false;
  if (g.depth == 0) g.Flush(gOutputFd.load(std::memory_order_relaxed));
}

LineBatch::~LineBatch() {
  Gathered& g = gathered();
  if (--g.depth == 0) g.Flush(gOutputFd.load(std::memory_order_relaxed));
}

Logger Logger::With(std::string_view key, std::string_view value) const {
  auto next = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  if (context_) {
    next->reserve(context_->size() + 1);
    *next = *context_;
  }
  next->emplace_back(std::string(key), std::string(value));
  Logger child;
  child.context_ = std::move(next);
  return child;
}

namespace detail {
std::atomic<int> gMinLevel{static_cast<int>(Level::Debug)};
}  // namespace detail

void Logger::Write(Level level, SourceLoc where, std::string_view msg,
                   std::initializer_list<Field> fields) const {
  if (!Enabled(level)) return;
  emit(level, &where, msg, context_.get(), fields);
}

void Logger::Fatal(SourceLoc where, std::string_view msg, std::initializer_list<Field> fields) const {
  emit(Level::Fatal, &where, msg, context_.get(), fields);
  // The line is already out (write(2) is unbuffered). _exit skips atexit
  // handlers and static destructors, which could deadlock or crash while
  // other threads still run.
  ::_exit(1);
}

const std::vector<std::pair<std::string, std::string>>& Logger::Context() const {
  static const std::vector<std::pair<std::string, std::string>> kEmpty;
  return context_ ? *context_ : kEmpty;
}

void SetLevelFromConfig(std::string_view logLevel) {
  Level level = Level::Info;
  bool locations = false;
  if (logLevel == "debug") {
    level = Level::Debug;
    locations = true;
  } else if (logLevel == "info") {
    locations = true;
  } else if (logLevel == "warn") {
    level = Level::Warn;
  } else if (logLevel == "error") {
    level = Level::Error;
  }
  SetMinLevel(level);
  SetSourceLocations(locations);
}

void SetMinLevel(Level level) { detail::gMinLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

Level MinLevel() { return static_cast<Level>(detail::gMinLevel.load(std::memory_order_relaxed)); }

void SetSourceLocations(bool on) { gSourceLocations.store(on, std::memory_order_relaxed); }

void SetColor(bool on) { gColor.store(on, std::memory_order_relaxed); }

void SetColorFromEnvironment() { SetColor(colorFromEnvironment()); }

void SetOutputFdForTest(int fd) { gOutputFd.store(fd, std::memory_order_relaxed); }

void WritePlain(std::string_view text) {
  // A level-less entry is shown whatever the minimum level: it has none to compare.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    emit(Level::None, nullptr, line, nullptr, {});
  }
}

}  // namespace veilgate::log
