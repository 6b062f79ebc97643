// The CIDR list: rejects clients whose source address lies in a listed
// network, and lets clients of "allow" networks keep the decision they came
// with. Read from a CSV file (or URL), re-read periodically on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acl/acl.h"
#include "acl/list_source.h"
#include "net/ip.h"

namespace veilgate::acl {

// One IP network: its first and last address as 128-bit numbers (IPv4 in
// the low 32 bits) and its family.
struct Network {
  bool v4 = true;
  unsigned __int128 first = 0;
  unsigned __int128 last = 0;
};

// Parses "address/length" as a CIDR network, host bits ignored. Errors read
// "invalid CIDR address: <text>".
Result<Network> ParseCIDR(std::string_view text);

// A set of IP networks, IPv4 and IPv6 apart, built once and then only read.
// Lookups are a binary search over the merged ranges of the address's family.
class NetworkSet {
 public:
  class Builder {
   public:
    void Insert(const Network& n) { (n.v4 ? v4_ : v6_).push_back({n.first, n.last}); }
    NetworkSet Build();

   private:
    std::vector<std::pair<unsigned __int128, unsigned __int128>> v4_, v6_;
  };

  // IPv4 and IPv4-mapped addresses are looked up among IPv4 networks, every
  // other IPv6 address among IPv6 networks; an invalid or zoned one is in none.
  bool Contains(const net::IP& ip) const;
  // Distinct networks of both families (a network inserted twice counts once).
  size_t Count() const { return count_; }

 private:
  std::vector<uint32_t> v4First_, v4Last_;  // merged, sorted, disjoint ranges
  std::vector<unsigned __int128> v6First_, v6Last_;
  size_t count_ = 0;
};

class CIDRList final : public ACL {
 public:
  CIDRList();
  // A list that logs to logger without being started (tests, benchmarks).
  explicit CIDRList(log::Logger logger);
  ~CIDRList() override;

  Status ConfigAndStart(const log::Logger& logger, const conf::Tree& tree) override;
  Status Decide(ConnInfo& info) override;
  std::string_view Name() const override { return "cidr"; }
  uint64_t Priority() const override { return priority_; }
  void Stop() override;

  // Reads the list once and, on success, replaces both network sets.
  // Blocking: for the list's own thread.
  Status LoadCIDRCSV(std::string_view path);

  uint64_t LoadsForTest() const { return worker_.Loads(); }
  bool WaitForLoadsForTest(uint64_t n, std::chrono::milliseconds limit) const {
    return worker_.WaitForLoads(n, limit);
  }

  std::string Path;
  std::chrono::nanoseconds RefreshInterval{};

 private:
  struct Sets {
    NetworkSet AllowRanger;
    NetworkSet RejectRanger;
  };

  void loadCIDRCSVWorker(std::string path, std::chrono::nanoseconds interval);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Sets> sets_;  // guarded by mu_
  log::Logger logger_;
  uint64_t priority_ = 0;
  ReloadWorker worker_;
};

}  // namespace veilgate::acl
