// The process logger: one line per event on standard error, written whole
// with one write(2), so lines from many threads never interleave.
//
//   2024-05-01T13:45:07+02:00 INF src/dns/server.cc:42 > message error="boom" b=2 service=dns
//
// Callers go through the VG_* macros, which test the level before any
// argument is evaluated: a disabled level costs one comparison, no
// formatting and no allocation. Messages with placeholders are formatted by
// the caller (fmt::format) inside the macro, so that work is skipped too.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace veilgate::log {

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4, None = 5 };

namespace detail {
extern std::atomic<int> gMinLevel;  // read inline by Logger::Enabled
}

struct SourceLoc {
  const char* file;
  int line;
};
#define VG_HERE (::veilgate::log::SourceLoc{__FILE__, __LINE__})

// One named field of an event. Holds views: it lives only for the logging call.
class Field {
 public:
  enum class Kind { Text, Int, Uint, Bool, Double, Err };
  Field(std::string_view key, std::string_view v) : key_(key), kind_(Kind::Text), text_(v) {}
  Field(std::string_view key, const std::string& v) : key_(key), kind_(Kind::Text), text_(v) {}
  Field(std::string_view key, const char* v) : key_(key), kind_(Kind::Text), text_(v) {}
  Field(std::string_view key, bool v) : key_(key), kind_(Kind::Bool), int_(v) {}
  Field(std::string_view key, int v) : key_(key), kind_(Kind::Int), int_(v) {}
  Field(std::string_view key, long v) : key_(key), kind_(Kind::Int), int_(v) {}
  Field(std::string_view key, long long v) : key_(key), kind_(Kind::Int), int_(v) {}
  Field(std::string_view key, unsigned v) : key_(key), kind_(Kind::Uint), uint_(v) {}
  Field(std::string_view key, unsigned long v) : key_(key), kind_(Kind::Uint), uint_(v) {}
  Field(std::string_view key, unsigned long long v) : key_(key), kind_(Kind::Uint), uint_(v) {}
  Field(std::string_view key, double v) : key_(key), kind_(Kind::Double), double_(v) {}
  Field(std::string_view key, const veilgate::Error& e) : key_(key), kind_(Kind::Err), err_(&e) {}

  std::string_view Key() const { return key_; }
  Kind GetKind() const { return kind_; }
  std::string_view Text() const { return text_; }
  int64_t Int() const { return int_; }
  uint64_t Uint() const { return uint_; }
  double Double() const { return double_; }
  const veilgate::Error& Err() const { return *err_; }

 private:
  std::string_view key_;
  Kind kind_;
  std::string_view text_;
  union {
    int64_t int_;
    uint64_t uint_;
    double double_;
    const veilgate::Error* err_;
  };
};

template <class V>
Field kv(std::string_view key, const V& v) {
  return Field(key, v);
}
// The attached error: always printed first, under the key "error".
inline Field err(const veilgate::Error& e) { return Field("error", e); }

class Logger {
 public:
  Logger() = default;

  // A child logger whose every line also carries key=value.
  Logger With(std::string_view key, std::string_view value) const;

  // One relaxed load and a comparison: the whole cost of a disabled level.
  static bool Enabled(Level level) {
    return static_cast<int>(level) >= detail::gMinLevel.load(std::memory_order_relaxed);
  }

  void Write(Level level, SourceLoc where, std::string_view msg,
             std::initializer_list<Field> fields = {}) const;
  // Writes the line at fatal level, then ends the process with status 1.
  [[noreturn]] void Fatal(SourceLoc where, std::string_view msg,
                          std::initializer_list<Field> fields = {}) const;

  const std::vector<std::pair<std::string, std::string>>& Context() const;

 private:
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> context_;
};

// Lines of one batch of work on this thread (a batch of datagrams read, a
// burst of upstream responses): while a LineBatch lives, the thread's lines
// are gathered and written together when the outermost one ends, so a busy
// loop costs one write(2) per batch instead of one per line. Still whole
// lines that never interleave with other threads' lines: a write carries at
// most PIPE_BUF bytes (atomic even on a pipe), and a longer line goes alone.
// A line never waits longer than the batch; a fatal line, and any line
// written outside a batch, first writes what was gathered.
class LineBatch {
 public:
  LineBatch();
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;
};

// Process-wide set-up. Before SetLevelFromConfig, debug and above are shown.
void SetLevelFromConfig(std::string_view logLevel);  // "debug"/"info"/"warn"/"error", else info
void SetMinLevel(Level level);
Level MinLevel();
void SetSourceLocations(bool on);
void SetColor(bool on);
void SetColorFromEnvironment();  // off when NO_COLOR is "true" in any letter case
void SetOutputFdForTest(int fd);

// Plain line logger: text written by components and libraries as plain lines
// enters the process log as entries without a level ("???"), one per line.
void WritePlain(std::string_view text);

}  // namespace veilgate::log

#define VG_LOG(lg, level, msg, ...)                                                                  \
  do {                                                                                               \
    if (::veilgate::log::Logger::Enabled(level)) (lg).Write((level), VG_HERE, (msg), {__VA_ARGS__}); \
  } while (0)
#define VG_DEBUG(lg, msg, ...) VG_LOG(lg, ::veilgate::log::Level::Debug, msg __VA_OPT__(, ) __VA_ARGS__)
#define VG_INFO(lg, msg, ...) VG_LOG(lg, ::veilgate::log::Level::Info, msg __VA_OPT__(, ) __VA_ARGS__)
#define VG_WARN(lg, msg, ...) VG_LOG(lg, ::veilgate::log::Level::Warn, msg __VA_OPT__(, ) __VA_ARGS__)
#define VG_ERROR(lg, msg, ...) VG_LOG(lg, ::veilgate::log::Level::Error, msg __VA_OPT__(, ) __VA_ARGS__)
#define VG_FATAL(lg, msg, ...) (lg).Fatal(VG_HERE, (msg), {__VA_ARGS__})
