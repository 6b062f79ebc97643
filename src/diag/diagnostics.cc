/*
 * Starts the process's diagnostics and carries the shutdown signal to them. StartDiagnostics warns
 * about settings that will not work as asked, starts the endpoint and then hands the cancel signal
 * to the leak watcher, a coroutine on its own strand. The watcher sleeps, counts leaked tasks and
 * publishes the count in a gauge until the signal fires or a check fails. The signal and the
 * watcher share a timer and a stop flag, which connect the firing thread to the strand.
 */
#include "diag/diagnostics.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asio/use_nothrow.h"
#include "conf/tree.h"
#include "diag/profiles.h"
#include "metrics/metrics.h"
#include "net/ip.h"
#include "net/spawn.h"
#include "task/registry.h"

namespace veilgate::diag {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLeakProfile = "taskleak";

// Parameters are taken by value because the coroutine outlives the call that creates it. The gauge
// stays a raw pointer, so it must outlive the watcher.
asio::awaitable<void> watchTaskLeaks(std::shared_ptr<CancelSignal> cancel, std::chrono::nanoseconds interval,
                                     metrics::Gauge* gauge, log::Logger logger) {
  auto ticker = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The handler shares ownership of the timer and the flag, so it can still run after the
  // coroutine has ended. The flag is set first: cancelling a timer that nobody waits on has no
  // effect, and the flag then stops the loop.
  cancel->OnFire([ticker, stopped] {
    stopped->store(true);
    asio::post(ticker->get_executor(), [ticker] { ticker->cancel(); });
  });
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // The watcher runs on its own strand, and so does the cancelling post:
    // a cancel lands either before this check or on the wait below.
    if (stopped->load()) co_return;
    // Deadlines advance from the previous deadline, not from the end of the check, so the schedule
    // does not drift. With a 60 s interval and a 5 s check, the waits end at 60 s and 120 s, not
    // 125 s.
    next += interval;
    ticker->expires_at(next);
    co_await ticker->async_wait(use_nothrow);
    if (stopped->load()) co_return;
    // The sink discards the profile bytes; the check needs just the returned count.
    auto count = WriteTaskLeakProfile([](std::string_view) { return Ok(); }, Form::Compressed);
    if (!count) {
      VG_ERROR(logger, "task leak check failed, stopping the watcher", log::err(count.error()));
      co_return;
    }
    gauge->Set(*count);
    if (*count == 0) {
      VG_DEBUG(logger, "task leak check found no leaks");
    } else {
      VG_WARN(logger, fmt::format("leaked tasks detected; fetch /debug/pprof/{} for stacks", kLeakProfile),
              log::kv("leaked", *count));
    }
  }
}

}  // namespace

void CancelSignal::Fire() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard guard(lock_);
    if (fired_) return;
    fired_ = true;
    // Taking the handlers in the same locked section that sets fired_ means a later OnFire runs
    // its own function and none is lost or run twice. They run after the lock is released, so a
    // handler may call OnFire or Fire without deadlock.
    run.swap(handlers_);
  }
  for (auto& fn : run) fn();
}

void CancelSignal::OnFire(std::function<void()> fn) {
  {
    std::lock_guard guard(lock_);
    if (!fired_) {
      handlers_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void RegisterTasksAtSpawn() {
  // Static because SetTaskHooks receives a pointer, which has to stay valid after this function
  // returns.
  static const net::TaskHooks hooks{&task::Started, &task::Ended};
  net::SetTaskHooks(&hooks);
}

bool isLoopbackAddr(std::string_view address) {
  auto hostPort = net::SplitHostPort(address);
  if (!hostPort) return false;
  if (hostPort->host == "localhost") return true;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hostPort->host, ec);
  if (ec) return false;
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == asio::ip::address_v6::loopback();
}

void WatchTaskLeaks(asio::io_context& io, std::shared_ptr<CancelSignal> cancel,
                    std::chrono::nanoseconds interval, metrics::Gauge* gauge, const log::Logger& logger) {
  net::Spawn(asio::make_strand(io), "leak watcher",
             watchTaskLeaks(std::move(cancel), interval, gauge, logger), logger);
}

void StartDiagnostics(asio::io_context& io, const DiagnosticsSettings& settings,
                      std::shared_ptr<CancelSignal> cancel, const log::Logger& logger) {
  // Either setting asks for the leak profile, but a zero or negative interval starts no watcher,
  // even when profMode names the profile.
  bool leakCheckAsked = settings.taskLeakInterval.count() > 0 || settings.profMode == kLeakProfile;
  if (leakCheckAsked && !LeakProfileAvailable())
    VG_WARN(logger,
            "task leak detection was requested, but this build does not include it: the leak profile is "
            "unavailable, so the checks will fail");

  if (!settings.bindPprof.empty()) {
    if (!isLoopbackAddr(settings.bindPprof))
      VG_WARN(logger,
              fmt::format("pprof is bound to {}, which is not loopback. it exposes stack traces and lets "
                          "anyone who can reach it trigger expensive profiles",
                          settings.bindPprof));
    VG_INFO(logger,
            fmt::format("starting pprof server. task leaks: http://{}/debug/pprof/{}?debug=1",
                        settings.bindPprof, kLeakProfile),
            log::kv("address", settings.bindPprof));
    ServePprof(io, settings.bindPprof, logger);
  }

  if (settings.taskLeakInterval.count() > 0) {
    metrics::Gauge* gauge = metrics::GetOrRegisterGauge("tasks.leaked");
    VG_INFO(logger, fmt::format("task leak detection enabled, checking every {}",
                                conf::FormatDuration(settings.taskLeakInterval)));
    WatchTaskLeaks(io, std::move(cancel), settings.taskLeakInterval, gauge, logger);
  }
}

}  // namespace veilgate::diag
