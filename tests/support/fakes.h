// Stand-ins for the service's collaborators: an upstream resolver answering
// from a table of names, and an access list whose decision the test sets.
// Both remember what they were asked, and both may be used from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "acl/acl.h"
#include "dns/resolver.h"
#include "net/ip.h"

namespace veilgate::support {

// Answers A and AAAA questions from a table of names (compared without letter
// case and trailing dot) when the address's family matches; other questions
// for a known name get an empty answer.
class TableResolver : public dns::Resolver {
 public:
  enum class Unknown { NXDomain, Empty };  // the answer for names not in the table
  explicit TableResolver(Unknown unknown = Unknown::NXDomain) : unknown_(unknown) {}

  void Set(const std::string& name, const net::IP& ip);
  // `ip` as text; an unreadable one fails the lookups of the name.
  void Set(const std::string& name, const std::string& ip);
  int Queries() const { return queries_.load(); }
  int Queries(const std::string& name) const;

  boost::asio::awaitable<Result<std::vector<uint8_t>>> Resolve(std::span<const uint8_t> query) override;
  std::string String() const override { return "table://test"; }

 private:
  Unknown unknown_;
  mutable std::mutex mu_;
  std::map<std::string, std::optional<net::IP>> table_;
  std::map<std::string, int> asked_;
  std::atomic<int> queries_{0};
};

// An access list that writes the decision the test chose (or what its rule
// decides) and records each question or connection it saw.
class FakeList : public acl::ACL {
 public:
  using Rule = std::function<Status(acl::ConnInfo&)>;
  struct Seen {
    std::string src;       // the client's address
    std::string endpoint;  // the client's address and port
    std::string domain;
  };

  FakeList() = default;
  explicit FakeList(Rule rule) : rule_(std::move(rule)) {}

  // Without a rule: the decision written (none when empty), or a failure.
  void SetDecision(std::string decision);
  void SetFailing(bool failing);

  Status ConfigAndStart(const log::Logger&, const conf::Tree&) override { return Ok(); }
  Status Decide(acl::ConnInfo& info) override;
  std::string_view Name() const override { return "fake"; }
  uint64_t Priority() const override { return 0; }
  void Stop() override {}

  std::vector<Seen> AllSeen() const;
  std::vector<Seen> TakeSeen();
  std::vector<std::string> Domains() const;
  std::vector<std::string> Sources() const;  // address and port

 private:
  Rule rule_;
  mutable std::mutex mu_;
  std::string decision_;
  bool failing_ = false;
  std::vector<Seen> seen_;
};

// Lower-case ASCII letters, without a trailing dot.
std::string NameKey(std::string_view name);

}  // namespace veilgate::support
