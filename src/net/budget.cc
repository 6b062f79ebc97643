/*
 * Derives descriptor caps from the open-file limit and keeps them in one unlocked global, so
 * RaiseOpenFileLimit must run before other threads call Budget().
 */
#include "net/budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace veilgate::net {
namespace {

DescriptorBudget gBudget = BudgetFor(1024);

}  // namespace

DescriptorBudget BudgetFor(uint64_t limit) {
  DescriptorBudget b;
  b.limit = limit;
  b.hard = limit;
  // A limit of 4096 gives 1024; 100 gives 32, since a quarter would be only 25.
  b.upstreamQueries = std::max<size_t>(32, limit / 4);
  b.streamConnections = std::max<size_t>(32, limit / 4);
  return b;
}

DescriptorBudget RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    if (r.rlim_cur < r.rlim_max) {
      rlimit raised = r;
      raised.rlim_cur = r.rlim_max;
      // If raising fails, r keeps the old soft limit and the caps follow that.
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    gBudget = BudgetFor(r.rlim_cur == RLIM_INFINITY ? (1u << 20) : r.rlim_cur);
    gBudget.hard = r.rlim_max == RLIM_INFINITY ? (1u << 20) : r.rlim_max;
  }
  UpstreamQueryGate().SetCap(gBudget.upstreamQueries);
  return gBudget;
}

const DescriptorBudget& Budget() { return gBudget; }

DescriptorGate& UpstreamQueryGate() {
  static DescriptorGate gate(BudgetFor(1024).upstreamQueries);
  return gate;
}

}  // namespace veilgate::net
