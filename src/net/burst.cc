#include "net/burst.h"

#include <array>
#include <cstddef>
#include <utility>

namespace veilgate::net {
namespace {

struct BurstState {
  int depth = 0;
  // A handful of kinds of deferred work exist; more run at once instead.
  std::array<std::pair<void (*)(void*), void*>, 8> pending{};
  size_t count = 0;
};

BurstState& burstState() {
  thread_local BurstState state;
  return state;
}

}  // namespace

Burst::Burst() { ++burstState().depth; }

Burst::~Burst() {
  BurstState& s = burstState();
  if (--s.depth > 0) return;
  // Taken out first: an fn may open a burst of its own or register again.
  const auto pending = s.pending;
  const size_t count = std::exchange(s.count, 0);
  for (size_t i = 0; i < count; ++i) pending[i].first(pending[i].second);
}

bool AtBurstEnd(void (*fn)(void*), void* arg) {
  BurstState& s = burstState();
  if (s.depth == 0) {
    fn(arg);
    return false;
  }
  for (size_t i = 0; i < s.count; ++i)
    if (s.pending[i].first == fn && s.pending[i].second == arg) return true;
  if (s.count == s.pending.size()) {
    fn(arg);
    return false;
  }
  s.pending[s.count++] = {fn, arg};
  return true;
}

}  // namespace veilgate::net
