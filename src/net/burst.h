// Work gathered during a burst of events and finished once at its end: a
// loop that handles many ready events in one turn (datagrams from a socket,
// say) opens a Burst around them, and what they produce that is cheaper
// done once (replies sent with one system call) registers itself with
// AtBurstEnd. Per thread, no lock; bursts nest and the outermost one ends it.
#pragma once

namespace veilgate::net {

class Burst {
 public:
  Burst();
  ~Burst();
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;
};

// Runs fn(arg) when the calling thread's outermost Burst ends, or at once
// when no Burst is open. An fn registered twice in one burst runs once.
// Returns true when fn was deferred.
bool AtBurstEnd(void (*fn)(void*), void* arg);

}  // namespace veilgate::net
