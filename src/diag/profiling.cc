#include "diag/profiling.h"

#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/tmpdir.h"
#include "diag/profiles.h"

// The allocation profiler comes with tcmalloc, which only the release program
// links (the sanitizer build keeps its own allocator); weak references tell
// at run time whether it is there.
extern "C" {
void HeapProfilerStart(const char* prefix) __attribute__((weak));
void HeapProfilerStop() __attribute__((weak));
void HeapProfilerDump(const char* reason) __attribute__((weak));
}

namespace veilgate::diag {
namespace {

namespace asio = boost::asio;

constexpr const char* kRealTimeEnv = "CPUPROFILE_REALTIME";
constexpr const char* kSampleEnv = "TCMALLOC_SAMPLE_PARAMETER";
constexpr const char* kTcmalloc = "libtcmalloc.so.4";

std::string tempDirectory(const std::string& prefix) {
  std::string pattern = fmt::format("{}/{}XXXXXX", TempDirectory(), prefix);
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// One recording: how to finish it, and a SIGINT watcher that finishes it
// early and ends the process.
class Recording : public std::enable_shared_from_this<Recording> {
 public:
  Recording(std::string label, std::string path, std::function<void()> finish)
      : label_(std::move(label)), path_(std::move(path)), finish_(std::move(finish)) {}

  void Start() {
    log::WritePlain(fmt::format("profile: {} profiling enabled, {}", label_, path_));
    watcher_ = std::thread([self = shared_from_this()] { self->watchInterrupt(); });
  }

  // The stopper: ends the watcher, then completes the profile.
  void Stop() {
    io_.stop();  // the only call safe from another thread; the watcher ends with its loop
    if (watcher_.joinable()) watcher_.join();
    complete();
  }

 private:
  void watchInterrupt() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      log::WritePlain("profile: caught interrupt, stopping profiles");
      complete();
      std::_Exit(0);
    });
    io_.run();
  }

  void complete() {
    std::call_once(done_, [this] {
      finish_();
      log::WritePlain(fmt::format("profile: {} profiling disabled, {}", label_, path_));
    });
  }

  std::string label_, path_;
  std::function<void()> finish_;
  asio::io_context io_;
  asio::signal_set signals_{io_, SIGINT};
  std::thread watcher_;
  std::once_flag done_;
};

Stopper startRecording(std::string label, std::string path, std::function<void()> finish) {
  auto rec = std::make_shared<Recording>(std::move(label), std::move(path), std::move(finish));
  rec->Start();
  return [rec] { rec->Stop(); };
}

// A profile rendered when the stopper runs (the task and thread profiles
// describe the process as it is at that moment).
std::function<void()> writeNamedAtStop(std::string name, std::string path) {
  return [name = std::move(name), path = std::move(path)] {
    auto bytes = RenderProfile(name, Form::Compressed);
    if (!bytes) {
      log::WritePlain(fmt::format("profile: could not write {}: {}", path, bytes.error().Message()));
      return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out) log::WritePlain(fmt::format("profile: could not write {}", path));
  };
}

// The leak profile is written only when the stopper runs.
void writeTaskLeakProfile(const log::Logger& logger) {
  std::string path = fmt::format("{}/veilgate-taskleak-XXXXXX.pprof", TempDirectory());
  int fd = ::mkstemps(path.data(), 6);
  if (fd < 0) {
    VG_ERROR(logger, "failed to create task leak profile file", log::err(Error(std::strerror(errno))));
    return;
  }
  Sink sink = [fd](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(std::strerror(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
  auto count = WriteTaskLeakProfile(sink, Form::Compressed);
  if (!count) {
    VG_ERROR(logger, "failed to write task leak profile", log::err(count.error()));
    // Nothing was written: no empty file is left behind to pass for a profile.
    ::unlink(path.c_str());
  } else {
    VG_INFO(logger, fmt::format("task leak profile written to {}", path), log::kv("leaked", *count));
  }
  if (::close(fd) != 0)
    VG_ERROR(logger, "failed to close task leak profile file", log::err(Error(std::strerror(errno))));
}

Stopper startCPU(const std::string& label, const std::string& file, const log::Logger& logger) {
  std::string dir = tempDirectory("profile");
  if (dir.empty()) {
    VG_ERROR(logger,
             fmt::format("profile: could not create a temporary directory: {}", std::strerror(errno)));
    return {};
  }
  std::string path = dir + "/" + file;
  if (!ProfilerStart(path.c_str())) {
    VG_ERROR(logger, fmt::format("profile: could not start {} profiling into {}", label, path));
    return {};
  }
  return startRecording(label, path, [] { ProfilerStop(); });
}

}  // namespace

bool HeapProfilerLinked() { return HeapProfilerStart != nullptr && HeapProfilerStop != nullptr; }

namespace {

// The program runs on glibc's allocator, and the allocation profiles come
// with tcmalloc, which replaces the allocator only as a process starts: run
// the program again with tcmalloc preloaded. Returns when that cannot be
// done; the profile then reports itself unavailable.
void restartWithTcmalloc(char** argv, const log::Logger& logger) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator must stay the only one.
  (void)argv, (void)logger;
#else
  const char* preloaded = std::getenv("LD_PRELOAD");
  std::string_view current = preloaded != nullptr ? preloaded : "";
  // Preloaded already, yet not loaded: the library is missing.
  if (current.find(kTcmalloc) != std::string_view::npos) return;
  std::string preload = current.empty() ? std::string(kTcmalloc) : fmt::format("{}:{}", kTcmalloc, current);
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  VG_ERROR(
      logger,
      fmt::format("profile: loading tcmalloc for the allocation profiles needs a restart that failed: {}",
                  std::strerror(errno)));
#endif
}

}  // namespace

Stopper enableProfile(const std::string& mode, char** argv, const log::Logger& logger) {
  if ((mode == "mem" || std::getenv(kSampleEnv) != nullptr) && !HeapProfilerLinked())
    restartWithTcmalloc(argv, logger);
  if (mode.empty()) return {};
  if (mode == "cpu") return startCPU("cpu", "cpu.prof", logger);
  if (mode == "clock") {
    // The profiler picks its timer once, as the process starts: run the
    // program again with the real-time timer chosen.
    if (std::getenv(kRealTimeEnv) == nullptr) {
      ::setenv(kRealTimeEnv, "1", 1);
      ::execv("/proc/self/exe", argv);
      VG_ERROR(logger,
               fmt::format("profile: clock profiling needs a restart that failed: {}", std::strerror(errno)));
      return {};
    }
    return startCPU("clock", "clock.prof", logger);
  }
  if (mode == "mem") {
    if (!HeapProfilerLinked()) {
      VG_WARN(logger,
              "profile: mem profiling is unavailable in this build (the allocation profiler comes with "
              "tcmalloc, which could not be loaded: the sanitizer build does not load it); nothing is "
              "recorded");
      return {};
    }
    std::string dir = tempDirectory("profile");
    if (dir.empty()) {
      VG_ERROR(logger,
               fmt::format("profile: could not create a temporary directory: {}", std::strerror(errno)));
      return {};
    }
    std::string prefix = dir + "/mem";
    HeapProfilerStart(prefix.c_str());
    return startRecording("mem", prefix + ".*.heap", [] {
      HeapProfilerDump("stop");
      HeapProfilerStop();
    });
  }
  if (mode == "threadcreate" || mode == "task") {
    std::string dir = tempDirectory("profile");
    if (dir.empty()) {
      VG_ERROR(logger,
               fmt::format("profile: could not create a temporary directory: {}", std::strerror(errno)));
      return {};
    }
    std::string path = fmt::format("{}/{}.pprof", dir, mode);
    return startRecording(mode, path, writeNamedAtStop(mode, path));
  }
  if (mode == "block" || mode == "mutex" || mode == "trace") {
    VG_WARN(logger, fmt::format("profile: {} profiling is unavailable in this build: the platform offers no "
                                "source for it; nothing is recorded",
                                mode));
    return {};
  }
  if (mode == "taskleak") {
    log::Logger copy = logger;
    return [copy] { writeTaskLeakProfile(copy); };
  }
  VG_ERROR(logger, fmt::format("unknown profile type: {}", mode));
  return {};
}

}  // namespace veilgate::diag
