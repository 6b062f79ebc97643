/*
 * Answers DNS questions from an in-memory table and gives access decisions the test has set,
 * keeping a record of both. A lookup parses the query, turns the name into a key with NameKey,
 * reads the table under the mutex and builds the reply after releasing it. Set and the per-name
 * count go through the same key, so spelling differences in case or a final dot do not matter. The
 * access list guards its settings and its record with one mutex of its own.
 */
#include "fakes.h"

#include "dns/wire/message.h"
#include "dns/wire/writer.h"

namespace veilgate::support {

std::string NameKey(std::string_view name) {
  std::string key(name);
  if (!key.empty() && key.back() == '.') key.pop_back();
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

void TableResolver::Set(const std::string& name, const net::IP& ip) {
  std::lock_guard lock(mu_);
  table_[NameKey(name)] = ip;
}

void TableResolver::Set(const std::string& name, const std::string& ip) {
  std::lock_guard lock(mu_);
  // Text that does not parse still makes an entry, one without an address; Resolve tells that
  // apart from a name that was never set.
  table_[NameKey(name)] = net::IP::Parse(ip);
}

int TableResolver::Queries(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = asked_.find(NameKey(name));
  return it == asked_.end() ? 0 : it->second;
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> TableResolver::Resolve(std::span<const uint8_t> query) {
  using namespace dns::wire;
  // Counted before parsing, so a malformed query raises the total but no per-name count.
  ++queries_;
  auto msg = Message::Parse(query);
  if (!msg) co_return std::unexpected(msg.error());
  auto question = msg->FirstQuestion();
  if (!question) co_return Fail("table resolver: no question");
  const std::string key = NameKey(question->name.ToText());
  bool known = false;
  std::optional<net::IP> ip;
  {
    // The address is copied out in this block, so the reply is built without the lock and a
    // concurrent Set cannot change it halfway.
    std::lock_guard lock(mu_);
    ++asked_[key];
    if (auto it = table_.find(key); it != table_.end()) {
      known = true;
      ip = it->second;
    }
  }
  if (known && !ip) co_return Fail("table resolver: unreadable address for " + key);
  std::vector<uint8_t> out(1232);
  auto writer = StartReply(out, *msg);
  if (!writer) co_return std::unexpected(writer.error());
  writer->Head().ra = true;
  const bool wantsV6 = question->type == kTypeAAAA;
  if (ip && (question->type == kTypeA || wantsV6) && ip->Is6() == wantsV6) {
    std::span<const uint8_t> rdata(ip->Bytes(), ip->Size());
    if (auto added = writer->AddRecord(Section::Answer, question->name, question->type, kClassIN, 60, rdata);
        !added)
      co_return std::unexpected(added.error());
  } else if (!known && unknown_ == Unknown::NXDomain) {
    writer->Head().rcode = kRcodeNXDomain;
  }
  auto reply = writer->Finish();
  co_return std::vector<uint8_t>(reply.begin(), reply.end());
}

void FakeList::SetDecision(std::string decision) {
  std::lock_guard lock(mu_);
  decision_ = std::move(decision);
}

void FakeList::SetFailing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

// The request is recorded first, so refused and failed ones are seen too. A rule takes precedence
// over both the failure flag and the fixed decision. It runs with the mutex held, so it must not
// call this list's own setters or readers, which lock the same mutex.
Status FakeList::Decide(acl::ConnInfo& info) {
  std::lock_guard lock(mu_);
  seen_.push_back({info.SrcIP.ip.String(), info.SrcIP.String(), std::string(info.Domain)});
  if (rule_) return rule_(info);
  if (failing_) return Fail("cidr list: cannot examine the request");
  // The chain keeps a view of the decision: it must outlive the call.
  if (!decision_.empty()) info.Decision = decision_;
  return Ok();
}

std::vector<FakeList::Seen> FakeList::AllSeen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<FakeList::Seen> FakeList::TakeSeen() {
  std::lock_guard lock(mu_);
  // Reading and clearing under one lock means that a request recorded meanwhile lands in the next
  // batch instead of being lost.
  return std::exchange(seen_, {});
}

std::vector<std::string> FakeList::Domains() const {
  std::vector<std::string> out;
  // AllSeen takes the lock and returns a copy; locking here as well would deadlock.
  for (const auto& s : AllSeen()) out.push_back(s.domain);
  return out;
}

std::vector<std::string> FakeList::Sources() const {
  std::vector<std::string> out;
  for (const auto& s : AllSeen()) out.push_back(s.endpoint);
  return out;
}

}  // namespace veilgate::support
