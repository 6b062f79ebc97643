// The DNS front end: question handling (handleDNS, processQuestion) against a
// scripted upstream and a small access list, then the UDP, TCP and
// DNS-over-TLS listeners on loopback with real clients (kdig, openssl) and
// raw wire clients for what kdig cannot send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <numeric>
#include <set>

#include "dns/server_task.h"
#include "frontend_support.h"
#include "support/fake_upstream.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/wait.h"

namespace veilgate::dns {
namespace {

using namespace frontend_testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ---- question handling without sockets -------------------------------------

// A listener's writer in memory: the request in a pooled-style buffer, the
// reply written over it, as the real listeners do.
class MemoryWriter final : public ResponseWriter {
 public:
  // The query is copied into buffer_, so the caller's bytes need not outlive the writer. Room is
  // reserved first because the copy writes query.size() bytes from Message() on and checks no
  // limit itself.
  MemoryWriter(bool datagram, const Bytes& query, Status writeResult = Ok())
      : datagram_(datagram), size_(query.size()), writeResult_(std::move(writeResult)) {
    buffer_.Reserve(query.size());
    std::copy(query.begin(), query.end(), buffer_.Message());
    remote_.ip = *net::IP::Parse("203.0.113.9");
    remote_.port = 40000;
  }
  const acl::Endpoint& RemoteAddr() const override { return remote_; }
  bool Datagram() const override { return datagram_; }
  // The reply area comes from the same buffer_ that Request() points into, so a handler run
  // through this writer has to cope with its request being overwritten, just as with a real
  // listener.
  std::span<uint8_t> ReplyBuffer(size_t atLeast) override { return buffer_.ReplyArea(atLeast); }
  std::string& NameText() override { return name_; }
  // Copies the reply out at once, since the span refers to the writer's own buffer. The bytes are
  // recorded even when writeResult_ is a failure, so a test can make the write fail and still see
  // what would have been sent.
  asio::awaitable<Status> WriteMsg(std::span<const uint8_t> reply) override {
    ++writes;
    written.assign(reply.begin(), reply.end());
    co_return writeResult_;
  }
  // The view is cut to size_, the length of the query, because the buffer behind it may be larger
  // and whatever follows the message must not be parsed as part of it.
  std::span<const uint8_t> Request() { return {buffer_.Message(), size_}; }

  int writes = 0;
  Bytes written;

 private:
  bool datagram_;
  size_t size_;
  Status writeResult_;
  MessageBuffer buffer_;
  acl::Endpoint remote_;
  std::string name_;
};

// Runs handleDNS for one query; the reply bytes, or empty when none was written.
Bytes Handle(const Handler& handler, const Bytes& query, bool datagram = true, Status writeResult = Ok()) {
  // The writer and the parsed request are locals that live until io.run() has returned, which lets
  // the coroutine work on them without copies. Both are declared before the io_context, so they
  // also outlast anything it still holds when it is destroyed.
  MemoryWriter w(datagram, query, std::move(writeResult));
  std::optional<wire::Message> request;
  // Admission comes first, as handleDNS needs a parsed message and request is filled only when the
  // answer is Intake::Handle. A message that is dropped, or that deserves FORMERR, gives empty
  // bytes here, and no FORMERR reply is built.
  if (handler.Admit(w.Request(), w.RemoteAddr(), request) != Intake::Handle) return {};
  // A private context run on the calling thread: run() returns when the coroutine and any timer it
  // waits on are done, so written is final afterwards. An exception from the coroutine is rethrown
  // in the completion handler and comes out of run() into the test.
  asio::io_context io;
  asio::co_spawn(io, handler.handleDNS(w, *request), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return w.written;
}

// One row of the table below. The rows use designated initialisers, which must follow the order of
// declaration, so moving a field here means reordering the rows. The defaults describe a UDP query
// answered with an empty, untruncated NOERROR that no counter notices.
struct HandleCase {
  const char* what;
  Query query;
  bool datagram = true;
  uint8_t rcode = wire::kRcodeNoError;
  bool tc = false;
  std::vector<std::string> questions;
  std::vector<std::string> answers;  // empty with answerCount set: only counted
  // Compared in each row, also where the answers are spelled out. A row listing three records
  // therefore has to say 3 as well; left at 0 it would fail even with the right text.
  size_t answerCount = 0;
  // Differences made by this one query, not totals, because the counters run on through the whole
  // table.
  int received = 0, proxied = 0;  // counter changes
};

// The part of the RRSIG line that both kinds of test share. The handler table appends the
// signature text, while the kdig table appends "[omitted]", which kdig prints in its place under
// +nocrypto. It must stay above kHandleCases, whose initialisation reads it.
const std::string kSig = "20230912060656 20230302014640 4660 pass.example.";

// clang-format off
const HandleCase kHandleCases[] = {
    {.what = "ProxyIP A: the public IPv4 under the name as asked", .query = {.name = "ProXy.Example."},
     .questions = {"ProXy.Example. A"}, .answers = {"ProXy.Example. 3600 IN A 192.0.2.1"}, .answerCount = 1,
     .received = 1, .proxied = 1},
    {.what = "Accept answers the same way", .query = {.name = "accept.example."},
     .questions = {"accept.example. A"}, .answers = {"accept.example. 3600 IN A 192.0.2.1"}, .answerCount = 1,
     .received = 1, .proxied = 1},
    {.what = "Override answers the same way", .query = {.name = "override.example."},
     .questions = {"override.example. A"}, .answers = {"override.example. 3600 IN A 192.0.2.1"},
     .answerCount = 1, .received = 1, .proxied = 1},
    {.what = "ProxyIP AAAA: the public IPv6", .query = {.name = "proxy.example.", .type = wire::kTypeAAAA},
     .questions = {"proxy.example. AAAA"}, .answers = {"proxy.example. 3600 IN AAAA 2001:db8::1"},
     .answerCount = 1, .received = 1, .proxied = 1},
    {.what = "ProxyIP MX: nothing, still proxied", .query = {.name = "proxy.example.", .type = wire::kTypeMX},
     .questions = {"proxy.example. MX"}, .received = 1, .proxied = 1},
    {.what = "ProxyIP TXT: nothing, still proxied", .query = {.name = "proxy.example.", .type = wire::kTypeTXT},
     .questions = {"proxy.example. TXT"}, .received = 1, .proxied = 1},
    {.what = "Reject: empty NOERROR, not REFUSED or NXDOMAIN", .query = {.name = "reject.example."},
     .questions = {"reject.example. A"}, .received = 1},
    {.what = "OriginIP: the upstream's answer records only, as they came", .query = {.name = "pass.example."},
     .questions = {"pass.example. A"},
     .answers = {"pass.example. 300 IN CNAME www.pass.example.", "www.pass.example. 60 IN A 198.51.100.7",
                 "www.pass.example. 60 IN RRSIG A 13 3 60 " + kSig + " q80="},
     .answerCount = 3, .received = 1},
    {.what = "undecided by a non-empty chain: the upstream's records", .query = {.name = "Undecided.Example."},
     .questions = {"Undecided.Example. A"}, .answers = {"Undecided.Example. 30 IN A 198.51.100.1"},
     .answerCount = 1, .received = 1},
    {.what = "names inside upstream RDATA written out whole", .query = {.name = "mx.example.", .type = wire::kTypeMX},
     .questions = {"mx.example. MX"}, .answers = {"mx.example. 3000 IN MX 10 MaiL.mx.example."}, .answerCount = 1,
     .received = 1},
    {.what = "upstream NXDOMAIN: NOERROR without records", .query = {.name = "nx.example."},
     .questions = {"nx.example. A"}, .received = 1},
    {.what = "upstream failure: NOERROR without records", .query = {.name = "fail.example."},
     .questions = {"fail.example. A"}, .received = 1},
    {.what = "ACL error: NOERROR without records, not counted", .query = {.name = "aclerror.example."},
     .questions = {"aclerror.example. A"}},
    {.what = "NOTIFY: NOTIMP, the question echoed, nothing asked",
     .query = {.name = "proxy.example.", .type = wire::kTypeSOA, .opcode = wire::kOpcodeNotify},
     .rcode = wire::kRcodeNotImp, .questions = {"proxy.example. SOA"}},
    {.what = "UPDATE: NOTIMP", .query = {.name = "proxy.example.", .opcode = wire::kOpcodeUpdate},
     .rcode = wire::kRcodeNotImp, .questions = {"proxy.example. A"}},
    {.what = "two questions: the first only, answered and echoed",
     .query = {.name = "proxy.example.", .moreQuestions = {"pass.example."}},
     .questions = {"proxy.example. A"}, .answers = {"proxy.example. 3600 IN A 192.0.2.1"}, .answerCount = 1,
     .received = 1, .proxied = 1},
    {.what = "no question: empty NOERROR, nothing counted", .query = {.noQuestion = true}},
    {.what = "EDNS in the query: no OPT in the reply", .query = {.name = "proxy.example.", .edns = 1232},
     .questions = {"proxy.example. A"}, .answers = {"proxy.example. 3600 IN A 192.0.2.1"}, .answerCount = 1,
     .received = 1, .proxied = 1},
    {.what = "over 512 bytes without EDNS: truncated, no partial answer",
     .query = {.name = "big.example.", .type = wire::kTypeTXT}, .tc = true, .questions = {"big.example. TXT"},
     .received = 1},
    {.what = "the client's EDNS size lets it through",
     .query = {.name = "big.example.", .type = wire::kTypeTXT, .edns = 4096}, .questions = {"big.example. TXT"},
     .answerCount = 30, .received = 1},
    {.what = "an EDNS size below 512 counts as 512",
     .query = {.name = "big.example.", .type = wire::kTypeTXT, .edns = 100}, .tc = true,
     .questions = {"big.example. TXT"}, .received = 1},
    {.what = "more than UDP ever carries: truncated",
     .query = {.name = "huge.example.", .type = wire::kTypeTXT, .edns = 65000}, .tc = true,
     .questions = {"huge.example. TXT"}, .received = 1},
    {.what = "over a stream the whole answer, beyond the pooled buffer",
     .query = {.name = "huge.example.", .type = wire::kTypeTXT}, .datagram = false,
     .questions = {"huge.example. TXT"}, .answerCount = 100, .received = 1},
};
// clang-format on

TEST(HandleDNS, RepliesAsDecided) {
  log::SetColor(false);
  TestConfig tc;
  Handler handler(tc.service, log::Logger().With("service", "dns"));
  for (const HandleCase& c : kHandleCases) {
    SCOPED_TRACE(c.what);
    // One TestConfig serves the whole table, so the counters are read before each query and
    // compared by difference further down.
    const int64_t received = tc.received.Value(), proxied = tc.proxied.Value();
    const Bytes query = Build(c.query);
    // Read copies what the checks need into strings, counts and a header of its own, so the reply
    // bytes may be a temporary. A query that got no reply ends the test at the assertion, as empty
    // bytes are not a message.
    auto reply = Read(Handle(handler, query, c.datagram));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->head.id, c.query.id);
    EXPECT_TRUE(reply->head.qr);
    EXPECT_EQ(reply->head.opcode, c.query.opcode);
    EXPECT_EQ(reply->head.rcode, c.rcode);
    EXPECT_EQ(reply->head.tc, c.tc);
    // The RD bit is echoed for ordinary queries only. The NOTIFY and UPDATE rows leave rd at its
    // default of true and still expect it cleared in the reply.
    EXPECT_EQ(reply->head.rd, c.query.opcode == wire::kOpcodeQuery && c.query.rd);
    // ScriptedResolver sets RA in its own replies, so a clear bit here shows that the header is
    // built by the handler and not taken over from the upstream.
    EXPECT_FALSE(reply->head.aa || reply->head.ra || reply->head.ad);
    EXPECT_THAT(reply->questions, ElementsAreArray(c.questions));
    // An empty list would demand a reply without records, which is wrong for rows that give just a
    // number, such as the 30 TXT records of big.example. Their size is still checked by the next
    // comparison.
    if (!c.answers.empty()) {
      EXPECT_THAT(reply->answers, ElementsAreArray(c.answers));
    }
    EXPECT_EQ(reply->answers.size(), c.answerCount);
    // The upstream's reply for pass.example. carries an NS record, an address record and an OPT
    // besides its answers. Zero in both sections shows that none of them was forwarded.
    EXPECT_EQ(reply->authority, 0u);
    EXPECT_EQ(reply->additional, 0u);
    // The upstream sends the CNAME target and the MX exchange with a pointer to the name at offset
    // 12. Such a pointer is valid only within the message it came in, so these names have to be
    // expanded before the records move into another reply.
    EXPECT_TRUE(reply->uncompressed);
    EXPECT_EQ(tc.received.Value() - received, c.received);
    EXPECT_EQ(tc.proxied.Value() - proxied, c.proxied);
  }
}

// Uses the two bits the other way round from the table above, RD clear and CD set, so a reply with
// a constant for either of them would be noticed.
TEST(HandleDNS, CopiesCheckingDisabledForQueries) {
  TestConfig tc;
  Handler handler(tc.service, log::Logger());
  auto reply = Read(Handle(handler, Build({.name = "proxy.example.", .rd = false, .cd = true})));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->head.cd);
  EXPECT_FALSE(reply->head.rd);
  // The same CD bit on a NOTIFY comes back clear: the copying depends on the opcode, not just on
  // the bit.
  reply = Read(Handle(handler, Build({.name = "proxy.example.", .opcode = wire::kOpcodeNotify, .cd = true})));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->head.cd);
}

TEST(HandleDNS, TellsTheChainWhoAskedForWhatAsReceived) {
  TestConfig tc;
  Handler handler(tc.service, log::Logger());
  Handle(handler, Build({.name = "ProXy.ShOp.Example."}));
  Handle(handler, Build({.name = "proxy.example.", .opcode = wire::kOpcodeNotify}));  // not consulted
  Handle(handler, Build({.name = "proxy.example.", .moreQuestions = {"reject.example."}}));
  auto seen = tc.list->TakeSeen();
  // Three queries but two entries: the NOTIFY is answered without asking the chain, and the second
  // question of the last query, reject.example., is never put to it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].src, "203.0.113.9");
  EXPECT_EQ(seen[0].domain, "ProXy.ShOp.Example.");
  EXPECT_EQ(seen[1].domain, "proxy.example.");
  // The upstream gets the name with its letter case and the question's own type.
  Handle(handler, Build({.name = "Pass.Example.", .type = wire::kTypePTR}));
  // Exactly one entry also proves that the proxied queries above were answered without the
  // upstream. The type is PTR as asked, although the scripted upstream answers with an A record
  // whatever the type.
  EXPECT_THAT(tc.upstream->Asked(), ElementsAre("Pass.Example. PTR"));
}

// The list would reject the first of these names and send the other two to the upstream. Without a
// list all three get the public address, so an empty chain behaves like a decision for the proxy
// and not like "undecided" from a chain that has members.
TEST(HandleDNS, EmptyChainAnswersEveryAddressQuestion) {
  TestConfig tc(/*withList=*/false);
  Handler handler(tc.service, log::Logger());
  for (std::string name : {"reject.example.", "pass.example.", "Anything.Example."}) {
    auto reply = Read(Handle(handler, Build({.name = name})));
    ASSERT_TRUE(reply);
    EXPECT_THAT(reply->answers, ElementsAre(name + " 3600 IN A 192.0.2.1"));
  }
  // All three count as proxied and the upstream is never asked, which rules out an answer that was
  // fetched first and then replaced.
  EXPECT_EQ(tc.proxied.Value(), 3);
  EXPECT_THAT(tc.upstream->Asked(), IsEmpty());
}

// The public addresses as they stand in the settings, the question type, and the records expected.
// An empty answers list means a NOERROR reply without records, not a missing reply.
struct AddressCase {
  const char* what;
  std::string v4, v6;
  uint16_t type;
  std::vector<std::string> answers;
};

TEST(HandleDNS, PublicAddressesThatDoNotParseGiveNoAnswer) {
  const AddressCase cases[] = {
      {"no IPv6 configured", "192.0.2.1", "", wire::kTypeAAAA, {}},
      {"no IPv4 (IPv6-only start-up)", "", "2001:db8::1", wire::kTypeA, {}},
      {"IPv4 text that is not an address", "192.0.2.300", "", wire::kTypeA, {}},
      {"IPv6 text holding IPv4", "192.0.2.1", "192.0.2.1", wire::kTypeAAAA, {}},
      {"IPv4 text holding IPv6", "2001:db8::1", "", wire::kTypeA, {}},
      {"blanks around an address are separators",
       " 192.0.2.1 ",
       "",
       wire::kTypeA,
       {"proxy.example. 3600 IN A 192.0.2.1"}},
      {"IPv4-mapped IPv6",
       "",
       "::ffff:192.0.2.1",
       wire::kTypeAAAA,
       {"proxy.example. 3600 IN AAAA ::ffff:192.0.2.1"}},
  };
  // Colour codes could separate " ERR " from its blanks, and the search after the loop would then
  // find nothing and pass for the wrong reason.
  log::SetColor(false);
  support::LogCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new configuration for each row, as the addresses differ. The counters start at zero with
    // it, so the proxied count can be compared with 1 directly instead of by difference.
    TestConfig tc(true, c.v4, c.v6);
    Handler handler(tc.service, log::Logger());
    auto reply = Read(Handle(handler, Build({.name = "proxy.example.", .type = c.type})));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->head.rcode, wire::kRcodeNoError);
    EXPECT_THAT(reply->answers, ElementsAreArray(c.answers));
    // Counted even where no record could be made: the count follows the decision of the access
    // list, not the success of building an answer from the configured text.
    EXPECT_EQ(tc.proxied.Value(), 1);
  }
  // The capture spans all rows and is read once at the end. An address that cannot be used leaves
  // the answer empty but must not be logged as an error.
  for (const auto& line : capture.Lines()) EXPECT_THAT(line, Not(HasSubstr(" ERR ")));
}

// A log line without its time stamp and source location: "INF > message a=1".
std::string withoutLocation(const std::string& line) {
  const std::string rest = support::AfterTime(line);
  // The first arrow ends the location, so an arrow inside the message itself is kept. The level is
  // taken to be the three letters at the start: "INF some_file.cc:12 > started" becomes "INF >
  // started". A line without an arrow is returned whole, less its time.
  const size_t arrow = rest.find(" > ");
  return arrow == std::string::npos ? rest : rest.substr(0, 3) + rest.substr(arrow);
}

// The log lines of one handled query.
std::vector<std::string> logOf(const Handler& handler, const Bytes& query, Status writeResult = Ok()) {
  // The capture exists only around this one query, so lines from earlier calls cannot mix in.
  // Handle runs the coroutine to its end before returning, hence the lines are complete when they
  // are read and no waiting is needed.
  log::SetColor(false);
  support::LogCapture capture;
  Handle(handler, query, true, std::move(writeResult));
  std::vector<std::string> out;
  for (const auto& line : capture.Lines()) out.push_back(withoutLocation(line));
  return out;
}

TEST(HandleDNS, LogsEachOutcomeAtItsLevel) {
  // The minimum level outlives the test, so it is saved here and put back in the last line. The
  // checks in between are EXPECT and not ASSERT, because an ASSERT would return early and leave
  // later tests at Debug.
  const log::Level before = log::MinLevel();
  log::SetMinLevel(log::Level::Debug);
  TestConfig tc;
  Handler handler(tc.service, log::Logger().With("service", "dns"));
  EXPECT_THAT(logOf(handler, Build({.name = "ProXy.Example."})),
              ElementsAre("INF > returned veilgate address for domain ProXy.Example. service=dns"));
  EXPECT_THAT(logOf(handler, Build({.name = "reject.example."})),
              ElementsAre("DBG > rejected request for domain reject.example. service=dns"));
  EXPECT_THAT(logOf(handler, Build({.name = "Pass.Example."})),
              ElementsAre("DBG > perform external query for domain Pass.Example. service=dns",
                          "INF > returned origin address for fqdn Pass.Example. service=dns"));
  // Only the line written before the upstream is asked appears. The line about a returned origin
  // address belongs to success, so a failed query must not produce it.
  EXPECT_THAT(logOf(handler, Build({.name = "fail.example."})),
              ElementsAre("DBG > perform external query for domain fail.example. service=dns"));
  EXPECT_THAT(logOf(handler, Build({.name = "aclerror.example."})),
              ElementsAre("ERR > ACL decision failed error=\"cidr: cannot examine the client\" service=dns"));
  // A NOTIFY is answered without a decision or an upstream query, neither of which could then add
  // a line, so the failed write stands alone in the log.
  EXPECT_THAT(
      logOf(handler, Build({.name = "proxy.example.", .opcode = wire::kOpcodeNotify}),
            Fail("write udp 203.0.113.9:40000: connection refused")),
      ElementsAre("ERR > failed to write DNS response error=\"write udp 203.0.113.9:40000: connection "
                  "refused\" service=dns"));
  log::SetMinLevel(before);
}

// ---- admission and FORMERR ----------------------------------------------------

TEST(HandleDNS, AdmitsRequestsAnswersFormErrDropsTheRest) {
  TestConfig tc;
  Handler handler(tc.service, log::Logger());
  acl::Endpoint from;

  Bytes good = Build({.name = "proxy.example."});
  // A record announced but cut short after the question.
  Bytes badRecord = good;
  badRecord[7] = 1;  // ANCOUNT 1
  // These four bytes are the root name, a whole type field and the first half of the class, so the
  // parser runs out of data inside the fixed part of the announced record while the question
  // before it is intact.
  badRecord.insert(badRecord.end(), {0, 0, 1, 0});
  // The question itself cut short.
  Bytes badQuestion(good.begin(), good.begin() + 20);
  Bytes response = good;
  // The top bit of the third header byte is QR; setting it turns the query into a response and
  // changes nothing else.
  response[2] |= 0x80;

  // The questions field matters for the FORMERR rows alone. The others leave the loop before a
  // reply is looked at and give it an empty list.
  struct Case {
    const char* what;
    Bytes bytes;
    Intake intake;
    std::vector<std::string> questions;  // of the FORMERR reply
  } cases[] = {
      {"a request", good, Intake::Handle, {}},
      {"trailing bytes are ignored",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       Intake::Handle,
       {}},
      {"a record cut short: FORMERR, the question echoed", badRecord, Intake::FormErr, {"proxy.example. A"}},
      {"the question cut short: FORMERR without it", badQuestion, Intake::FormErr, {}},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 11), Intake::DropShort, {}},
      {"a response", response, Intake::DropResponse, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that it starts empty for each row; a message left from the row
    // before would make the has_value() check meaningless.
    std::optional<wire::Message> request;
    ASSERT_EQ(handler.Admit(c.bytes, from, request), c.intake);
    // The rule callers depend on: a message is there exactly when the verdict is Handle, so the
    // request may be dereferenced after that verdict and after no other.
    EXPECT_EQ(request.has_value(), c.intake == Intake::Handle);
    if (c.intake != Intake::FormErr) continue;
    // The reply is made from the raw bytes, as no parsed message exists at this point. It can echo
    // the question only if that much is readable: the record cut short still gives "proxy.example.
    // A", the question cut short gives none.
    auto reply = Read(handler.FormErrReply(c.bytes));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->head.id, 0x4242);
    EXPECT_TRUE(reply->head.qr);
    EXPECT_TRUE(reply->head.rd);
    EXPECT_EQ(reply->head.rcode, wire::kRcodeFormErr);
    EXPECT_THAT(reply->questions, ElementsAreArray(c.questions));
    EXPECT_THAT(reply->answers, IsEmpty());
  }
  // The totals follow from the rows above: one message below header length, one response, and two
  // that called for FORMERR. The requests that were admitted appear in none of them.
  EXPECT_EQ(handler.DroppedShort(), 1u);
  EXPECT_EQ(handler.DroppedResponses(), 1u);
  EXPECT_EQ(handler.FormErrs(), 2u);
}

// ---- the listeners ---------------------------------------------------------------

// The service's three listeners on loopback; UDP and TCP share one port so
// that kdig's retry of a truncated answer over TCP reaches us.
class Listeners : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_shared<const Handler>(tc.service, log::Logger().With("service", "dns"));
    // A short idle time, so that the test of a client falling silent in mid-message does not hold
    // up the run. Connections in the other tests must not pause for as long as this between
    // messages.
    StreamOptions stream;
    stream.idleTimeout = 1500ms;
    // The system picks a UDP port and the same number is then tried for TCP, where it may be
    // taken. Another round gets a different number, since the UDP socket of the failed round still
    // holds the old one. After 20 failures tcpPort is still 0 and the assertion below reports it.
    for (int attempt = 0; attempt < 20 && tcpPort == 0; ++attempt) {
      auto udp = ServeUDP(loop.Context(), handler, "127.0.0.1:0");
      ASSERT_TRUE(udp) << udp.error().Message();
      auto tcp = ServeTCP(loop.Context(), handler, "127.0.0.1:" + std::to_string(PortOf(*udp)), stream);
      if (tcp) {
        udpPort = tcpPort = PortOf(*tcp);
        break;
      }
      // Taken for TCP by someone else: the UDP socket stays open, harmless.
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests may use the ports
    // without checking them again.
    ASSERT_NE(tcpPort, 0);
    certs = MakeSelfSigned(dir);
    ASSERT_TRUE(certs) << "openssl failed";
    auto tls = LoadDoTConfig(certs->cert, certs->key);
    ASSERT_TRUE(tls) << tls.error().Message();
    // DNS over TLS gets a port of its own: it also runs over TCP, so it cannot share the number
    // with the plain TCP listener.
    auto dot = ServeTLS(loop.Context(), handler, "127.0.0.1:0", *tls, stream);
    ASSERT_TRUE(dot) << dot.error().Message();
    tlsPort = PortOf(*dot);
  }

  // First among the members and so destroyed last. The client inside it points to its config and
  // the service points to its counters, which the handler uses until the loop has stopped.
  TestConfig tc;
  TempDir dir;
  std::optional<CertFiles> certs;
  std::shared_ptr<const Handler> handler;
  Loop loop;  // after everything its tasks use, so it stops first
  uint16_t udpPort = 0, tcpPort = 0, tlsPort = 0;
};

struct KdigCase {
  const char* what;
  std::vector<std::string> args;
  std::string opcode, status;
  std::vector<std::string> answers;  // squeezed lines
  // Compared in order, so they must be listed as kdig prints them: "qr", "tc", "rd" for a
  // truncated reply.
  std::vector<std::string> flags;
};

TEST_F(Listeners, KdigOverEveryTransport) {
  // The arguments that select each transport; the empty list is UDP, kdig's default. They are put
  // in front of the arguments of the case and also serve as the label in the trace.
  const std::vector<std::vector<std::string>> transports = {{}, {"+tcp"}, {"+tls"}};
  const KdigCase cases[] = {
      {"proxied name, case kept",
       {"ProXy.Example.", "A"},
       "QUERY",
       "NOERROR",
       {"ProXy.Example. 3600 IN A 192.0.2.1"},
       {"qr", "rd"}},
      {"proxied AAAA",
       {"proxy.example.", "AAAA"},
       "QUERY",
       "NOERROR",
       {"proxy.example. 3600 IN AAAA 2001:db8::1"},
       {"qr", "rd"}},
      {"origin pass-through",
       {"pass.example.", "A"},
       "QUERY",
       "NOERROR",
       {"pass.example. 300 IN CNAME www.pass.example.", "www.pass.example. 60 IN A 198.51.100.7",
        "www.pass.example. 60 IN RRSIG A 13 3 60 " + kSig + " [omitted]"},
       {"qr", "rd"}},
      {"upstream NXDOMAIN", {"nx.example.", "A"}, "QUERY", "NOERROR", {}, {"qr", "rd"}},
      {"upstream failure", {"fail.example.", "A"}, "QUERY", "NOERROR", {}, {"qr", "rd"}},
      {"rejected", {"reject.example.", "A"}, "QUERY", "NOERROR", {}, {"qr", "rd"}},
      {"NOTIFY", {"proxy.example.", "NOTIFY"}, "NOTIFY", "NOTIMPL", {}, {"qr"}},
      {"EDNS in the query, none in the reply",
       {"+edns", "+bufsize=1232", "proxy.example."},
       "QUERY",
       "NOERROR",
       {"proxy.example. 3600 IN A 192.0.2.1"},
       {"qr", "rd"}},
  };
  for (const auto& transport : transports) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " over " + (transport.empty() ? "udp" : transport[0]));
      std::vector<std::string> args = transport;
      args.insert(args.end(), c.args.begin(), c.args.end());
      // Only TLS needs another port. For +tcp the UDP port is right as well, because SetUp gave
      // both listeners the same number.
      KdigReply k = Kdig(transport == std::vector<std::string>{"+tls"} ? tlsPort : udpPort, args);
      ASSERT_EQ(k.exitStatus, 0) << k.text;
      EXPECT_EQ(k.opcode, c.opcode) << k.text;
      EXPECT_EQ(k.status, c.status) << k.text;
      EXPECT_THAT(k.flags, ElementsAreArray(c.flags)) << k.text;
      std::vector<std::string> answers;
      // kdig aligns its columns with tabs and blanks; squeezing them to single blanks lets the
      // expected lines be written plainly.
      for (const auto& l : k.answer) answers.push_back(Squeeze(l));
      EXPECT_THAT(answers, ElementsAreArray(c.answers)) << k.text;
      EXPECT_FALSE(k.hasOpt) << k.text;
    }
  }
}

TEST_F(Listeners, TruncatedOverUDPThenWholeOverTCP) {
  // Without EDNS the limit is 512 bytes. The full reply would need 12 for the header, 17 for the
  // question and 30 records of 64, that is 1949 bytes. The +ignore option makes kdig show the
  // truncated reply instead of asking again over TCP.
  KdigReply k = Kdig(udpPort, {"+noedns", "+ignore", "big.example.", "TXT"});
  ASSERT_EQ(k.exitStatus, 0) << k.text;
  EXPECT_THAT(k.flags, ElementsAre("qr", "tc", "rd")) << k.text;
  EXPECT_THAT(k.answer, IsEmpty()) << k.text;

  // The same question without +ignore: kdig sees the TC bit and repeats it over TCP on the same
  // port number. That takes both listeners to succeed, and all 30 records arrive.
  k = Kdig(udpPort, {"+noedns", "big.example.", "TXT"});
  ASSERT_EQ(k.exitStatus, 0) << k.text;
  EXPECT_TRUE(k.retriedTCP) << k.text;
  EXPECT_EQ(k.answer.size(), 30u) << k.text;

  // The 100 records are 65 bytes each, 6530 bytes with header and question. That is far beyond
  // what the UDP tests let through but well within the 65535 a two-byte length can announce.
  k = Kdig(udpPort, {"+tcp", "huge.example.", "TXT"});
  ASSERT_EQ(k.exitStatus, 0) << k.text;
  EXPECT_EQ(k.answer.size(), 100u) << k.text;
}

// Over a plain UDP upstream the listener sends the question from its loop
// and answers from the upstream reader: the query on the wire is the one
// DNSClient builds (name as asked, RD, EDNS 1300 with DO), a truncated
// response is asked again over TCP, a failure is an empty NOERROR, and each
// question is counted and logged once.
TEST(UDPListenerForwarding, AnswersFromAPlainUDPUpstream) {
  // All levels are captured because one of the lines awaited below is a debug line. The capture is
  // declared before the loop, so it is still there while the loop's thread can log.
  support::LogCapture logs(support::Levels::All);
  ASSERT_TRUE(logs.Ok());
  support::FakeUpstream upstream([](const support::FakeQuery& q, const wire::Message& m) {
    const std::string name = Lower(m.FirstQuestion()->name.ToText());
    if (name == "refused.example.") return support::FakeReply{{support::Reply(m, {}, wire::kRcodeRefused)}};
    if (name == "big.example." && !q.tcp) return support::FakeReply{{support::Reply(m, {}, 0, /*tc=*/true)}};
    return support::FakeReply{
        {support::Reply(m, {support::ARecord(m.FirstQuestion()->name.ToText(),
                                             {198, 51, 100, q.tcp ? uint8_t{2} : uint8_t{1}})})}};
  });
  TestConfig tc;
  auto client = NewDNSClient(tc.config, "udp://" + upstream.Address(), false, "");
  ASSERT_TRUE(client) << client.error().Message();
  // Replaces the client with the scripted upstream that TestConfig installed. This is done before
  // the handler is made and the listener opened, so no query can meet the old client or see the
  // exchange halfway.
  tc.service.DNSClient = std::make_shared<DNSClient>(std::move(*client));
  auto handler = std::make_shared<const Handler>(tc.service, log::Logger().With("service", "dns"));
  Loop loop(1);
  auto bound = ServeUDP(loop.Context(), handler, "127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().Message();
  const uint16_t port = PortOf(*bound);

  struct Case {
    const char* name;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"Pass.Example.", {"Pass.Example. 60 IN A 198.51.100.1"}},
      {"big.example.", {"big.example. 60 IN A 198.51.100.2"}},
      {"refused.example.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KdigReply k = Kdig(port, {"+edns", "+bufsize=1232", c.name, "A"});
    ASSERT_EQ(k.exitStatus, 0) << k.text;
    EXPECT_EQ(k.status, "NOERROR") << k.text;
    EXPECT_THAT(k.flags, ElementsAre("qr", "rd")) << k.text;
    EXPECT_FALSE(k.hasOpt) << k.text;
    std::vector<std::string> answers;
    for (const auto& l : k.answer) answers.push_back(Squeeze(l));
    EXPECT_THAT(answers, ElementsAreArray(c.answers)) << k.text;
  }
  // Three questions from clients, although big.example. cost two upstream queries: the retry over
  // TCP is not counted as another question.
  EXPECT_EQ(tc.received.Value(), 3);

  const auto queries = upstream.Queries();
  ASSERT_FALSE(queries.empty());
  // The first query the upstream saw belongs to Pass.Example., as kdig runs one case at a time.
  // Its raw bytes are parsed again to look at what was really sent.
  auto sent = wire::Message::Parse(queries.front().raw);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->FirstQuestion()->name.ToText(), "Pass.Example.");
  EXPECT_TRUE(sent->Head().rd);
  ASSERT_TRUE(sent->Edns());
  // kdig announced 1232 to the listener, yet the upstream is told 1300: the payload size is the
  // resolver's own and is not passed through from the client.
  EXPECT_EQ(sent->Edns()->PayloadSize(), 1300);
  EXPECT_TRUE(sent->Edns()->DnssecOk());
  // Only big.example. may lead to a TCP query; the refusal and the plain answer are final over
  // UDP.
  EXPECT_EQ(upstream.TCPQueries(), 1);

  // The lines are written on the loop's thread, and kdig may have its reply before they are out,
  // so the test waits for them instead of reading the capture once.
  EXPECT_FALSE(logs.WaitForLine("INF", "returned origin address for fqdn Pass.Example.").empty());
  EXPECT_FALSE(logs.WaitForLine("INF", "returned origin address for fqdn big.example.").empty());
  EXPECT_FALSE(logs.WaitForLine("DBG", "perform external query for domain refused.example.").empty());

  // Questions sent all at once: the upstream's responses come back in
  // bursts, and every reply reaches its client with its own answer.
  Socket s = UDPClient(port);
  // Ids run from 1000 to 1039 and the name carries the same number: id 1007 asks for b7.example.
  // Each reply can thus be checked on its own, whatever order the replies come in.
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i)
    Send(s, Build({.name = "b" + std::to_string(i) + ".example.", .id = static_cast<uint16_t>(1000 + i)}));
  std::set<uint16_t> ids;
  for (int i = 0; i < kBurst; ++i) {
    auto reply = ReceiveDatagram(s);
    ASSERT_TRUE(reply) << "after " << ids.size() << " replies";
    auto r = Read(*reply);
    ASSERT_TRUE(r);
    // Recovers the number in the name from the id. A reply that carried the answer of another
    // question would have the wrong owner name here, even if the total were right.
    const int n = r->head.id - 1000;
    EXPECT_THAT(r->answers, ElementsAre("b" + std::to_string(n) + ".example. 60 IN A 198.51.100.1"));
    ids.insert(r->head.id);
  }
  // A set, so a reply sent twice takes one of the 40 reads without adding an id and leaves the
  // size below 40. A reply that never comes has already failed at the receive time-out.
  EXPECT_EQ(ids.size(), size_t{kBurst});
}

TEST_F(Listeners, ChainSeesTheClientAddress) {
  tc.list->TakeSeen();
  auto reply = UDPExchange(udpPort, Build({.name = "Proxy.Example."}));
  ASSERT_TRUE(reply);
  // The reply depends on the chain's decision, so the chain has been asked by the time the reply
  // is here and no waiting is needed.
  auto seen = tc.list->TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].src, "127.0.0.1");
  EXPECT_EQ(seen[0].domain, "Proxy.Example.");
}

TEST_F(Listeners, MalformedDatagramsDoNotDisturbOthers) {
  Socket client = UDPClient(udpPort);
  // A socket of its own keeps the replies to the malformed messages away from the well-behaved
  // client. Its time-out is short because two of the checks below succeed only by waiting it out.
  Socket noise = UDPClient(udpPort, 300ms);
  // Shorter than a header: dropped without a reply.
  Send(noise, Bytes{1, 2, 3});
  EXPECT_FALSE(ReceiveDatagram(noise));
  // A response: dropped.
  Bytes response = Build({.name = "proxy.example."});
  response[2] |= 0x80;
  Send(noise, response);
  EXPECT_FALSE(ReceiveDatagram(noise));
  // Header fine, body not: FORMERR.
  Bytes bad = Build({.name = "proxy.example."});
  // Three answers announced and none present. The question before them is complete, so it can be
  // echoed in the FORMERR reply.
  bad[7] = 3;
  Send(noise, bad);
  auto formErr = ReceiveDatagram(noise);
  ASSERT_TRUE(formErr);
  auto r = Read(*formErr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.rcode, wire::kRcodeFormErr);
  EXPECT_THAT(r->questions, ElementsAre("proxy.example. A"));

  Send(client, Build({.name = "proxy.example."}));
  auto ok = ReceiveDatagram(client);
  ASSERT_TRUE(ok);
  r = Read(*ok);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->answers, ElementsAre("proxy.example. 3600 IN A 192.0.2.1"));
  EXPECT_GE(handler->DroppedShort(), 1u);
  EXPECT_GE(handler->DroppedResponses(), 1u);
}

TEST_F(Listeners, TCPAnswersPipelinedMessagesAsTheyAreReady) {
  Socket s = TCPClient(tcpPort);
  ASSERT_TRUE(s.Ok());
  Bytes all;
  // All three messages are joined and go out in one send, with the one that has to wait in front.
  // A server that answered strictly in turn would have nothing to send until the gate opens.
  for (auto [id, name] : {std::pair<uint16_t, const char*>{1, "gate.example."},
                          {2, "proxy.example."},
                          {3, "accept.example."}}) {
    Bytes f = Framed(Build({.name = name, .id = id}));
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_EQ(::send(s.Fd(), all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
  // The two synthetic answers overtake the one waiting for the upstream.
  std::vector<uint16_t> ids;
  // The gate holds for at least 10 s by itself, 2000 waits of 5 ms, while a read on this socket
  // gives up after 5 s. If the first message blocked the others, these reads would fail instead of
  // just being slow.
  for (int i = 0; i < 2; ++i) {
    auto msg = ReadFramed(s);
    ASSERT_TRUE(msg);
    ids.push_back(wire::DecodeHeader(msg->data()).id);
  }
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(2, 3));
  // Opened only after both quick replies have been read, so the reply to id 1 cannot have been
  // among them by luck.
  tc.upstream->Open();
  auto last = ReadFramed(s);
  ASSERT_TRUE(last);
  auto r = Read(*last);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.id, 1);
  EXPECT_THAT(r->answers, ElementsAre("gate.example. 30 IN A 198.51.100.1"));
}

TEST_F(Listeners, TCPClientThatStopsMidMessageIsCutOffAlone) {
  Socket silent = TCPClient(tcpPort);
  ASSERT_TRUE(silent.Ok());
  // Announces a message of 40 bytes of which none is ever sent, leaving the server in the middle
  // of a read.
  const uint8_t prefix[2] = {0, 40};
  ASSERT_EQ(::send(silent.Fd(), prefix, 2, 0), 2);
  // Meanwhile everybody else is served, over TCP and UDP.
  Socket other = TCPClient(tcpPort);
  Send(other, Framed(Build({.name = "proxy.example."})));
  ASSERT_TRUE(ReadFramed(other));
  ASSERT_TRUE(UDPExchange(udpPort, Build({.name = "proxy.example."})));
  // The idle time-out (1.5 s here) ends the silent one.
  EXPECT_TRUE(ClosedByPeer(silent, 10000ms));
}

TEST_F(Listeners, FramedGarbageGetsFormErrAndTheConnectionGoesOn) {
  Socket s = TCPClient(tcpPort);
  Bytes bad = Build({.name = "proxy.example.", .id = 7});
  // Two answer records announced, none present. The length prefix still matches the bytes sent, so
  // the server knows where the next message begins and can go on after the bad one.
  bad[7] = 2;
  Send(s, Framed(Bytes{9, 9, 9}));  // shorter than a header: dropped
  Send(s, Framed(bad));
  Send(s, Framed(Build({.name = "proxy.example.", .id = 8})));
  std::vector<std::pair<uint16_t, uint8_t>> got;
  // Three frames were sent but two replies are expected: the three-byte one has no complete header
  // to take an id from and is dropped in silence.
  for (int i = 0; i < 2; ++i) {
    auto msg = ReadFramed(s);
    ASSERT_TRUE(msg);
    auto h = wire::DecodeHeader(msg->data());
    got.emplace_back(h.id, h.rcode);
  }
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(std::pair<uint16_t, uint8_t>{7, wire::kRcodeFormErr},
                                                   std::pair<uint16_t, uint8_t>{8, wire::kRcodeNoError}));
}

// A query carrying an EDNS padding option of `padding` bytes.
Bytes paddedQuery(uint16_t id, size_t padding) {
  // The 512 bytes on top leave room for everything but the padding: 12 for the header, 19 for the
  // question, 11 for the OPT record and 4 for the option's own header. The message is thus padding
  // + 46 bytes long, 9046 for a padding of 9000.
  Bytes out(padding + 512);
  wire::Header h;
  h.id = id;
  h.rd = true;
  wire::Writer w(out, h);
  (void)w.AddQuestion(std::string_view("proxy.example."), wire::kTypeA);
  // A named local, not a temporary, because the option below refers to these bytes until the
  // writer has taken them in.
  const Bytes zeros(padding, 0);
  const wire::EdnsOption pad{wire::kOptionPadding, zeros};
  (void)w.AddOpt({1232, 0, 0, false}, std::span<const wire::EdnsOption>(&pad, 1));
  auto msg = w.Finish();
  return Bytes(msg.begin(), msg.end());
}

TEST_F(Listeners, TCPMessagesInPiecesOrLargerThanTheBuffers) {
  Socket s = TCPClient(tcpPort);
  // One byte per write: the length prefix and the message arrive in pieces.
  const Bytes slow = Framed(Build({.name = "proxy.example.", .id = 11}));
  // The framed query is 33 bytes, 2 for the prefix and 31 for the message, so the pauses add up to
  // a small part of the 1.5 s idle time and cannot end the connection.
  for (uint8_t b : slow) {
    ASSERT_EQ(::send(s.Fd(), &b, 1, 0), 1);
    std::this_thread::sleep_for(1ms);  // a pause between pieces is the behaviour under test
  }
  auto reply = ReadFramed(s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(wire::DecodeHeader(reply->data()).id, 11);
  // Larger than a pooled buffer and than the read-ahead.
  Send(s, Framed(paddedQuery(12, 9000)));
  reply = ReadFramed(s);
  ASSERT_TRUE(reply);
  auto r = Read(*reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.id, 12);
  EXPECT_THAT(r->answers, ElementsAre("proxy.example. 3600 IN A 192.0.2.1"));
  // The query carried an OPT with 9000 bytes of padding; neither may come back in the reply.
  EXPECT_EQ(r->additional, 0u);
}

// Framed synthetic queries for ids first, first+1, ... in one buffer.
Bytes framedRun(uint16_t first, int count) {
  // framedRun(100, 20), for example, gives ids 100 to 119 as 20 frames of 33 bytes, 660 bytes in
  // all. The names are ones the list proxies, so the answers never wait for the upstream.
  Bytes all;
  for (int i = 0; i < count; ++i) {
    Bytes f = Framed(Build({.name = "proxy.example.", .id = static_cast<uint16_t>(first + i)}));
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

// Stops at the first message that does not come, whether through a time-out or a closed
// connection, and returns the ids so far. The caller's comparison then fails and shows how many
// had arrived.
std::vector<uint16_t> readIds(const Socket& s, int count) {
  std::vector<uint16_t> ids;
  for (int i = 0; i < count; ++i) {
    auto msg = ReadFramed(s);
    if (!msg) break;
    ids.push_back(wire::DecodeHeader(msg->data()).id);
  }
  return ids;
}

TEST_F(Listeners, TCPAnswersTheMessagesOfOneSegmentInOrder) {
  Socket s = TCPClient(tcpPort);
  ASSERT_TRUE(s.Ok());
  Send(s, framedRun(100, 20));
  std::vector<uint16_t> want(20);
  std::iota(want.begin(), want.end(), uint16_t{100});
  // In order, unlike the test with the gate: replies overtake one another only when an earlier
  // question has to wait for the upstream, and here none does.
  EXPECT_THAT(readIds(s, 20), ElementsAreArray(want));
}

TEST_F(Listeners, TCPMessageSplitAcrossReadsAndCutShortAtClose) {
  struct Case {
    const char* what;
    // Counted from the start of the frame, length prefix included: 1 splits the two-byte prefix
    // itself, 20 leaves 18 bytes of the message, and 5000 leaves 4998 of its 9046.
    size_t firstPart;  // bytes of the second message sent with the first one
  };
  const Bytes one = framedRun(1, 1);
  const Bytes two = Framed(paddedQuery(2, 9000));  // larger than the read-ahead
  for (const Case& c : {Case{"in the length prefix", 1}, Case{"in the message", 20},
                        Case{"far into a large message", 5000}}) {
    SCOPED_TRACE(c.what);
    Socket s = TCPClient(tcpPort);
    ASSERT_TRUE(s.Ok());
    Bytes head = one;
    head.insert(head.end(), two.begin(), two.begin() + static_cast<ptrdiff_t>(c.firstPart));
    Send(s, head);
    // Waiting for the first reply before sending more shows that a complete message is answered
    // while the start of the next is still held back, and makes sure the remainder arrives in a
    // later read.
    EXPECT_THAT(readIds(s, 1), ElementsAre(1));
    Send(s, std::span<const uint8_t>(two).subspan(c.firstPart));
    EXPECT_THAT(readIds(s, 1), ElementsAre(2));

    // The same start again, then the client stops sending: the whole message
    // is answered, the partial one is dropped with the connection.
    Send(s, head);
    ::shutdown(s.Fd(), SHUT_WR);
    // Only the sending side was shut down, so replies can still be read. The server has to answer
    // what it received in full before it gives up the connection.
    EXPECT_THAT(readIds(s, 1), ElementsAre(1));
    // This also shows that the partial message got no reply, since a byte waiting to be read would
    // make ClosedByPeer return false.
    EXPECT_TRUE(ClosedByPeer(s, 5000ms));
  }
}

// A DoT client that sends each query in a TLS record of its own, all before
// reading: the records arrive together and are answered in order.
TEST_F(Listeners, DoTAnswersPipelinedRecordsInOrder) {
  // The client does not verify certificates by default, so the self-signed one is accepted.
  // SSL_set_fd does not take over the descriptor: Socket closes it, after the SSL object, declared
  // later, has been freed.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  Socket s = TCPClient(tlsPort);
  ASSERT_TRUE(s.Ok());
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), s.Fd());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  constexpr int kCount = 30;
  const Bytes all = framedRun(200, kCount);
  size_t at = 0;
  for (int i = 0; i < kCount; ++i) {
    // The length is read back from the frame's own prefix, and prefix and message go into a single
    // SSL_write. These frames are far smaller than a TLS record may be, so each call produces one
    // record.
    const size_t size = size_t{all[at]} << 8 | all[at + 1];
    ASSERT_EQ(SSL_write(ssl.get(), all.data() + at, static_cast<int>(size + 2)), static_cast<int>(size + 2));
    at += size + 2;
  }
  Bytes got;
  std::vector<uint16_t> ids;
  // TLS reads need not match frames: one may bring several replies or end within one. The bytes
  // are therefore collected in got and taken out only as whole frames, while a remainder waits for
  // the next read.
  while (ids.size() < kCount) {
    uint8_t chunk[4096];
    const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
    ASSERT_GT(n, 0) << "after " << ids.size() << " replies";
    got.insert(got.end(), chunk, chunk + n);
    // The first test guards the access to the two prefix bytes, the second asks for the whole
    // message behind them. The header that is decoded next starts at offset 2, after the prefix.
    while (got.size() >= 2 && got.size() >= 2 + (size_t{got[0]} << 8 | got[1])) {
      const size_t size = size_t{got[0]} << 8 | got[1];
      ids.push_back(wire::DecodeHeader(got.data() + 2).id);
      got.erase(got.begin(), got.begin() + static_cast<ptrdiff_t>(size + 2));
    }
  }
  std::vector<uint16_t> want(kCount);
  std::iota(want.begin(), want.end(), uint16_t{200});
  EXPECT_THAT(ids, ElementsAreArray(want));
}

TEST_F(Listeners, OversizedDatagramsAreDropped) {
  // The first check passes only by waiting out this time-out, so it is kept short. With 46 bytes
  // besides the padding, the two datagrams are 5046 and 3046 bytes.
  Socket s = UDPClient(udpPort, 500ms);
  Send(s, paddedQuery(13, 5000));
  EXPECT_FALSE(ReceiveDatagram(s));
  Send(s, paddedQuery(14, 3000));  // within the limit: answered
  auto reply = ReceiveDatagram(s);
  ASSERT_TRUE(reply);
  // The id tells the two queries apart: a late reply to the larger one would carry 13.
  EXPECT_EQ(wire::DecodeHeader(reply->data()).id, 14);
}

TEST_F(Listeners, DoTAcceptsOnlyTLS12AndUpAndOffersDoTALPN) {
  auto s_client = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(tlsPort)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv);
  };
  // Security level 0 lets the openssl client offer TLS 1.1 at all; otherwise it could refuse on
  // its own side. The alert in the output shows that the refusal came from the server.
  auto old = s_client({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  EXPECT_NE(old.status, 0) << old.output;
  EXPECT_THAT(old.output, HasSubstr("alert protocol version"));

  auto dot = s_client({"-alpn", "dot"});
  EXPECT_EQ(dot.status, 0) << dot.output;
  EXPECT_THAT(dot.output, HasSubstr("ALPN protocol: dot"));
  // An offer without "dot" is no reason to break off: the handshake completes with no protocol
  // chosen. Asking for TLS 1.2 here also covers the lowest version that is accepted.
  auto h2 = s_client({"-alpn", "h2", "-tls1_2"});
  EXPECT_EQ(h2.status, 0) << h2.output;
  EXPECT_THAT(h2.output, HasSubstr("Protocol  : TLSv1.2"));
  EXPECT_THAT(h2.output, HasSubstr("No ALPN negotiated"));
}

TEST(DNSListeners, ConnectionsBeyondTheCapAreClosed) {
  TestConfig tc;
  auto handler = std::make_shared<const Handler>(tc.service, log::Logger());
  Loop loop;
  StreamOptions options;
  options.maxConnections = 2;
  auto bound = ServeTCP(loop.Context(), handler, "127.0.0.1:0", options);
  ASSERT_TRUE(bound) << bound.error().Message();
  const uint16_t port = PortOf(*bound);
  Socket a = TCPClient(port), b = TCPClient(port);
  // A connect can succeed while the connection still waits in the system's queue. A full exchange
  // on each proves that the server has accepted both and that the cap is reached before the third
  // one comes.
  for (Socket* s : {&a, &b}) {
    Send(*s, Framed(Build({.name = "proxy.example."})));
    ASSERT_TRUE(ReadFramed(*s));
  }
  // Connecting still works, as the system completes it before the server has a say. The refusal
  // shows as the connection being closed right after.
  Socket c = TCPClient(port);
  EXPECT_TRUE(ClosedByPeer(c, 5000ms));
  // A closed connection frees its place.
  a = Socket();
  // The server learns of the close in its own time, so the first attempts may still be turned
  // away. Each attempt makes a new connection, and Socket closes it again at the end of the
  // lambda.
  const bool served = support::WaitUntil(
      [&] {
        Socket d = TCPClient(port, 1000ms);
        Send(d, Framed(Build({.name = "proxy.example."})));
        return ReadFramed(d).has_value();
      },
      5s, 20ms);
  EXPECT_TRUE(served);
}

// ---- opening listeners -------------------------------------------------------------

TEST(DNSListeners, BindFailuresAreReported) {
  TestConfig tc;
  auto handler = std::make_shared<const Handler>(tc.service, log::Logger());
  Loop loop;
  // Hold a TCP and a UDP port with plain sockets.
  Socket tcpHolder(::socket(AF_INET, SOCK_STREAM, 0)), udpHolder(::socket(AF_INET, SOCK_DGRAM, 0));
  // Port 0 lets the system choose. bind does not write the choice back into the structure, so it
  // can be used for both sockets, and the ports are asked for separately below.
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(::bind(tcpHolder.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(tcpHolder.Fd(), 1), 0);
  ASSERT_EQ(::bind(udpHolder.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto portOf = [](const Socket& s) {
    sockaddr_in got{};
    socklen_t len = sizeof got;
    ::getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&got), &len);
    return std::to_string(ntohs(got.sin_port));
  };
  const std::string tcpBind = "127.0.0.1:" + portOf(tcpHolder), udpBind = "127.0.0.1:" + portOf(udpHolder);

  auto tcp = ServeTCP(loop.Context(), handler, tcpBind);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().Message(), "listen tcp " + tcpBind + ": bind: address already in use");
  auto udp = ServeUDP(loop.Context(), handler, udpBind);
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "listen udp " + udpBind + ": bind: address already in use");

  struct Case {
    std::string bind, error;
  } cases[] = {
      {"127.0.0.1", "listen udp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "listen udp 127.0.0.1:http: invalid port \"http\""},
      {"192.0.2.1:0", "listen udp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto r = ServeUDP(loop.Context(), handler, c.bind);
    ASSERT_FALSE(r) << c.bind;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // An empty host is every address.
  auto any = ServeUDP(loop.Context(), handler, ":0");
  ASSERT_TRUE(any) << any.error().Message();
  // The listener was opened without a host, and a query to the loopback address reaches it.
  ASSERT_TRUE(UDPExchange(PortOf(*any), Build({.name = "proxy.example."})));
}

TEST(DNSListeners, LoadDoTConfigSaysWhatIsWrong) {
  TempDir dir;
  // Different prefixes, since both pairs live in one directory and would otherwise overwrite each
  // other.
  auto one = MakeSelfSigned(dir, "one");
  auto two = MakeSelfSigned(dir, "two");
  ASSERT_TRUE(one && two);
  dir.Write("garbage.pem", "not a certificate\n");
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {dir.File("missing.pem"), one->key, "open " + dir.File("missing.pem") + ": No such file or directory"},
      {one->cert, dir.File("missing.pem"), "open " + dir.File("missing.pem") + ": No such file or directory"},
      {dir.File("garbage.pem"), one->key,
       "tls: failed to load certificate chain from " + dir.File("garbage.pem")},
      {one->cert, two->key, "tls: failed to load private key from " + two->key + ": key values mismatch"},
  };
  for (const auto& c : cases) {
    auto r = LoadDoTConfig(c.cert, c.key);
    ASSERT_FALSE(r) << c.cert;
    // Only the beginning is compared, which leaves room for detail after the path, as with the
    // certificate that cannot be read.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error));
  }
  // The counterpart to the failures: the same certificate with its own key loads, so the rows
  // above fail for the reason each one names.
  EXPECT_TRUE(LoadDoTConfig(one->cert, one->key));
}

// ---- RunDNS --------------------------------------------------------------------------

TEST(RunDNS, StartsTheConfiguredListeners) {
  TempDir dir;
  auto certs = MakeSelfSigned(dir);
  ASSERT_TRUE(certs);
  TestConfig tc;
  // The test takes no bound addresses back from RunDNS, so the settings cannot say port 0 here:
  // the clients and the expected log lines need the numbers beforehand.
  const uint16_t udp = support::FreePort(), tcp = support::FreePort(), dot = support::FreePort();
  tc.config.BindDNSOverUDP = "127.0.0.1:" + std::to_string(udp);
  tc.config.BindDNSOverTCP = "127.0.0.1:" + std::to_string(tcp);
  tc.config.BindDNSOverTLS = "127.0.0.1:" + std::to_string(dot);
  tc.config.TLSCert = certs->cert;
  tc.config.TLSKey = certs->key;
  log::SetColor(false);
  support::LogCapture capture;
  Loop loop;
  RunDNS(loop.Context(), tc.service, log::Logger());
  std::vector<std::string> lines;
  for (const auto& l : capture.Lines()) lines.push_back(withoutLocation(l));
  // All three lines are there when RunDNS returns, in the order UDP, TCP, TLS. The logger passed
  // in has no fields, so "service=dns" at the end is added by RunDNS itself.
  EXPECT_THAT(lines, ElementsAre("INF > started udp dns on " + tc.config.BindDNSOverUDP + " service=dns",
                                 "INF > started tcp dns on " + tc.config.BindDNSOverTCP + " service=dns",
                                 "INF > started dot dns on " + tc.config.BindDNSOverTLS + " service=dns"));
  EXPECT_EQ(Kdig(udp, {"proxy.example."}).answer.size(), 1u);
  EXPECT_EQ(Kdig(tcp, {"+tcp", "proxy.example."}).answer.size(), 1u);
  EXPECT_EQ(Kdig(dot, {"+tls", "proxy.example."}).answer.size(), 1u);
}

TEST(RunDNS, OnlyUDPWhenOnlyUDPIsSet) {
  TestConfig tc;
  const uint16_t port = support::FreePort();
  tc.config.BindDNSOverUDP = "127.0.0.1:" + std::to_string(port);
  Loop loop;
  RunDNS(loop.Context(), tc.service, log::Logger());
  EXPECT_TRUE(UDPExchange(port, Build({.name = "proxy.example."})));
  // The UDP listener does not occupy the same number for TCP. TCPClient gives an empty Socket when
  // connecting fails, which is what Ok() tests.
  EXPECT_FALSE(TCPClient(port).Ok());  // refused by the system
}

// The fatal messages end the process with status 1; each case runs in a
// child of the death-test machinery.
class RunDNSFatal : public ::testing::Test {
 protected:
  // In the "threadsafe" style the child starts the test program afresh and runs the one test
  // again, instead of going on from a copy of a process that may have threads. Colour is off
  // because the patterns are matched against plain log text.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    log::SetColor(false);
  }
};

// Death tests run the test body again in a child, so the held port is
// the child's own: the patterns accept any port.
Socket holdTCP() {
  // The port stays taken for as long as the caller keeps the returned Socket, so it has to be held
  // in a variable until the death test is over.
  Socket holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(0);
  ::bind(holder.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(holder.Fd(), 1);
  return holder;
}

std::string boundAddress(const Socket& s) {
  // The port comes back in network byte order and is converted. The host is written in as a
  // constant, so this suits only sockets bound through Loopback; it works for UDP as well as TCP.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// The context in the child is never run: the process has to end inside RunDNS, while the listener
// is being opened. The four backslashes in the pattern become two for the regular expression,
// which match the single one in the log.
TEST_F(RunDNSFatal, TCPBindConflictNamesTheAddress) {
  Socket holder = holdTCP();
  const std::string bind = boundAddress(holder);
  // The logger writes the two line breaks of the message as \n.
  EXPECT_EXIT(
      {
        TestConfig tc;
        tc.config.BindDNSOverTCP = bind;
        asio::io_context io;
        RunDNS(io, tc.service, log::Logger());
      },
      ::testing::ExitedWithCode(1),
      "FTL > failed to start server: 127\\.0\\.0\\.1:[0-9]+\\\\nyou can run the following command to "
      "pinpoint "
      "which process is listening on your bind\\\\nsudo ss -pltun service=dns");
}

TEST_F(RunDNSFatal, UDPBindConflictGivesTheError) {
  Socket holder(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a = Loopback(0);
  // For UDP the bind alone takes the port; there is no listen step. The error is part of the
  // message text here, whereas the TLS case below carries it in a field of its own.
  ASSERT_EQ(::bind(holder.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string bind = boundAddress(holder);
  EXPECT_EXIT(
      {
        TestConfig tc;
        tc.config.BindDNSOverUDP = bind;
        asio::io_context io;
        RunDNS(io, tc.service, log::Logger());
      },
      ::testing::ExitedWithCode(1),
      "FTL > failed to start udp dns server: listen udp 127\\.0\\.0\\.1:[0-9]+: bind: address already in use "
      "service=dns");
}

// The bind address is a valid one with a port chosen by the system, so the missing certificate is
// the only thing that can stop the start-up.
TEST_F(RunDNSFatal, DoTWithoutItsCertificate) {
  EXPECT_EXIT(
      {
        TestConfig tc;
        tc.config.BindDNSOverTLS = "127.0.0.1:0";
        tc.config.TLSCert = "/nonexistent/cert.pem";
        tc.config.TLSKey = "/nonexistent/key.pem";
        asio::io_context io;
        RunDNS(io, tc.service, log::Logger());
      },
      ::testing::ExitedWithCode(1),
      "FTL > failed to load TLS cert for DNS-over-TLS: open /nonexistent/cert\\.pem: No such file or "
      "directory service=dns");
}

TEST_F(RunDNSFatal, DoTBindConflictAttachesTheError) {
  // A matching certificate and key get the start-up past loading, so that the held port is what
  // fails. The error says "listen tcp" because DNS over TLS listens on a TCP socket.
  TempDir dir;
  auto certs = MakeSelfSigned(dir);
  ASSERT_TRUE(certs);
  Socket holder = holdTCP();
  const std::string bind = boundAddress(holder);
  EXPECT_EXIT(
      {
        TestConfig tc;
        tc.config.BindDNSOverTLS = bind;
        tc.config.TLSCert = certs->cert;
        tc.config.TLSKey = certs->key;
        asio::io_context io;
        RunDNS(io, tc.service, log::Logger());
      },
      ::testing::ExitedWithCode(1),
      "FTL > failed to start DNS-over-TLS server error=\"listen tcp 127\\.0\\.0\\.1:[0-9]+: bind: address "
      "already in use\" service=dns");
}

}  // namespace
}  // namespace veilgate::dns
