// The descriptor budget: the soft open-file limit raised to the hard one at
// start-up, and caps derived from it for the kinds of descriptors that
// outside traffic makes us open (upstream query sockets, stream
// connections). Past a cap the work is refused as a failure of that one
// request; the listeners never run out of descriptors to accept with.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace veilgate::net {

struct DescriptorBudget {
  uint64_t limit = 0;            // the soft RLIMIT_NOFILE in force
  uint64_t hard = 0;             // the hard limit
  size_t upstreamQueries = 0;    // sockets of upstream queries in flight, process-wide
  size_t streamConnections = 0;  // connections of one stream listener (TCP, TLS)
};

// The caps for a given limit: a quarter for upstream queries, a quarter for
// each stream listener's connections, the rest for the relays, listeners
// and files. Never below small floors, so a tiny limit still serves.
DescriptorBudget BudgetFor(uint64_t limit);

// Raises the soft limit to the hard one (when it can) and installs the
// budget for the limit then in force; returns it.
DescriptorBudget RaiseOpenFileLimit();

// The installed budget (BudgetFor(1024) until RaiseOpenFileLimit runs).
const DescriptorBudget& Budget();

// A count of descriptors of one kind in use against its cap; thread-safe.
class DescriptorGate {
 public:
  explicit DescriptorGate(size_t cap) : cap_(cap) {}
  bool TryTake() {
    if (used_.fetch_add(1, std::memory_order_relaxed) < cap_.load(std::memory_order_relaxed)) return true;
    used_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void Give() { used_.fetch_sub(1, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  void SetCap(size_t cap) { cap_.store(cap, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> cap_;
  std::atomic<size_t> used_{0};
};

// The process-wide gate of upstream query sockets (capped by the budget).
DescriptorGate& UpstreamQueryGate();

}  // namespace veilgate::net
