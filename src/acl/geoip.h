// The GeoIP list: rejects clients by the country of their source address,
// looked up in a MaxMind DB country database held wholly in memory. It fails
// open: while no database is loaded, every client passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acl/acl.h"
#include "acl/list_source.h"

namespace veilgate::acl {

// An opened database (a libmaxminddb reader over an in-memory copy).
class MaxMindDB;

class GeoIPList final : public ACL {
 public:
  GeoIPList();
  // A list that logs to logger without being started (tests, benchmarks).
  explicit GeoIPList(log::Logger logger);
  ~GeoIPList() override;

  Status ConfigAndStart(const log::Logger& logger, const conf::Tree& tree) override;
  Status Decide(ConnInfo& info) override;
  std::string_view Name() const override { return "geoip"; }
  uint64_t Priority() const override { return priority_; }
  void Stop() override;

  // Reads the database once from Path and, on success, replaces the one in
  // force. Blocking: for the list's own thread.
  Status loadMMDB();
  // The ISO code of the address's country ("" when the database holds no
  // record or the record no country); fails for a text that is no IP address,
  // an IPv6 address in an IPv4-only database, a damaged database, or when no
  // database is loaded.
  Result<std::string> getCountry(std::string_view address) const;
  // True when the client passes, false when it is to be rejected.
  bool checkGeoIPSkip(const Endpoint& client) const;

  uint64_t LoadsForTest() const { return worker_.Loads(); }
  bool WaitForLoadsForTest(uint64_t n, std::chrono::milliseconds limit) const {
    return worker_.WaitForLoads(n, limit);
  }

  std::string Path;
  std::vector<std::string> AllowedCountries;  // lower-cased
  std::vector<std::string> BlockedCountries;  // lower-cased
  std::chrono::nanoseconds Refresh{};

 private:
  void initializeGeoIP();
  bool hasDatabase() const;
  Result<std::string> lookupCountry(const net::IP& ip) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const MaxMindDB> mmdb_;  // guarded by mu_; null until a load succeeds
  log::Logger logger_;
  uint64_t priority_ = 0;
  ReloadWorker worker_;
};

}  // namespace veilgate::acl
