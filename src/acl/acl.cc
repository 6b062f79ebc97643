#include "acl/acl.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

namespace veilgate::acl {

namespace {

constexpr int kKinds = 4;  // cidr, domain, geoip, override

// Kinds register from their own files' static initialisers, in whatever order
// the linker runs them; a slot per position keeps the registry order fixed.
// Function-local statics so registration works before main() starts.
struct RegistryState {
  std::mutex mu;  // registration only; the chain is read-only once start-up begins
  std::array<std::shared_ptr<ACL>, kKinds> slots;
  Chain entries;  // the filled slots, in position order
};

RegistryState& registryState() {
  static RegistryState state;
  return state;
}

// The ordering of the chain: ascending by priority, compared as unsigned, so a
// priority configured as -1 sorts after every non-negative one.
struct byPriority {
  bool operator()(const std::shared_ptr<ACL>& a, const std::shared_ptr<ACL>& b) const {
    return a->Priority() < b->Priority();
  }
};

}  // namespace

std::string Endpoint::String() const {
  char portText[8];
  auto [end, ec] = std::to_chars(portText, portText + sizeof portText, port);
  (void)ec;  // a uint16_t always fits
  // No address prints as an empty host (":0"), as an unset endpoint reads in the log.
  return net::JoinHostPort(ip.IsValid() ? ip.String() : std::string(),
                           std::string_view(portText, static_cast<size_t>(end - portText)));
}

std::string ConnInfo::String() const {
  return fmt::format("{{SrcIP:{} DstIP:{} Domain:{} Decision:{}}}", SrcIP.String(), DstIP.String(), Domain,
                     Decision);
}

void RegisterKind(int position, std::shared_ptr<ACL> instance) {
  if (position < 0 || position >= kKinds || !instance) return;
  auto& state = registryState();
  std::lock_guard lock(state.mu);
  state.slots[position] = std::move(instance);
  state.entries.clear();
  for (const auto& slot : state.slots)
    if (slot) state.entries.push_back(slot);
}

const Chain& Registry() { return registryState().entries; }

void ResetRegistryForTest(Chain entries) {
  auto& state = registryState();
  std::lock_guard lock(state.mu);
  state.slots = {};
  state.entries = std::move(entries);
}

StartResult StartACLs(const log::Logger& logger, const conf::Tree& tree) {
  const conf::Tree aclTree = tree.Sub("acl");
  StartResult result;
  for (const auto& entry : Registry()) {
    const std::string_view name = entry->Name();
    if (!aclTree.Bool(fmt::format("{}.enabled", name))) continue;

    const log::Logger child = logger.With("acl", name);
    if (Status started = entry->ConfigAndStart(child, tree); !started) {
      VG_WARN(logger, fmt::format("failed to start ACL {} with error {}", name, started.error().Message()));
      result.error = std::move(started.error());
      return result;  // unsorted: the caller ends start-up anyway
    }
    result.chain.push_back(entry);
    VG_INFO(logger, fmt::format("started ACL: '{}'", name));
  }
  // Stable, so equal priorities keep the registry order.
  std::stable_sort(result.chain.begin(), result.chain.end(), byPriority{});
  return result;
}

Status MakeDecision(ConnInfo& info, const Chain& chain) {
  for (const auto& entry : chain) {
    if (Status decided = entry->Decide(info); !decided) return decided;
  }
  if (chain.empty()) info.Decision = kAccept;
  return Ok();
}

}  // namespace veilgate::acl
