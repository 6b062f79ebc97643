// The domain list: names listed in a CSV file (or URL) go through the service
// ("ProxyIP"), every other name is left to its origin ("OriginIP"). Entries
// are whole names, name prefixes or name suffixes; the list is re-read
// periodically on its own thread and swapped in whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "acl/acl.h"
#include "acl/list_source.h"

namespace veilgate::acl {

// The lookup structures of one successful load; immutable once built.
struct DomainData;

class DomainList final : public ACL {
 public:
  DomainList();
  // A list that logs to logger without being started (tests, benchmarks).
  explicit DomainList(log::Logger logger);
  ~DomainList() override;

  Status ConfigAndStart(const log::Logger& logger, const conf::Tree& tree) override;
  Status Decide(ConnInfo& info) override;
  std::string_view Name() const override { return "domain"; }
  uint64_t Priority() const override { return priority_; }
  void Stop() override;

  // Reads the list once from a file or URL and, on success, replaces the
  // lookup structures. Blocking: for the list's own thread.
  Status LoadDomainsCsv(std::string_view path);
  // Whether the name (trailing dot optional, any letter case) is listed.
  bool inDomainList(std::string_view name) const;

  // Loads finished by the background thread, and a bounded wait for them.
  uint64_t LoadsForTest() const { return worker_.Loads(); }
  bool WaitForLoadsForTest(uint64_t n, std::chrono::milliseconds limit) const {
    return worker_.WaitForLoads(n, limit);
  }

  std::string Path;
  std::chrono::nanoseconds RefreshInterval{};

 private:
  void LoadDomainsCSVWorker(std::string path, std::chrono::nanoseconds interval);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const DomainData> data_;  // guarded by mu_
  log::Logger logger_;
  uint64_t priority_ = 0;
  ReloadWorker worker_;
};

}  // namespace veilgate::acl
