#include "doq/udp_hop.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "asio/use_nothrow.h"
#include "log/logger.h"
#include "net/error_text.h"
#include "net/spawn.h"

namespace veilgate::doq {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Replies read per system call.
constexpr unsigned kReadBatch = 16;
// Reads per wake-up before other work on the loop gets its turn.
constexpr int kRoundsPerWake = 8;
// The ID: the slot's index in its low bits, a generation above it, so a
// late reply for a slot that was freed and taken again is not taken for
// the new query's.
constexpr unsigned kIndexBits = 10;
static_assert(UDPHop::kSlots == 1u << kIndexBits);
constexpr unsigned kGenerations = 1u << (16 - kIndexBits);

}  // namespace

UDPHop::UDPHop(asio::any_io_executor ex, udp::endpoint upstream, std::chrono::milliseconds timeout,
               Deliver deliver, BatchEnd batchEnd)
    : ex_(ex),
      upstream_(upstream),
      timeout_(timeout),
      deliver_(std::move(deliver)),
      batchEnd_(std::move(batchEnd)),
      sweep_(ex) {}

UDPHop::~UDPHop() { Close(); }

void UDPHop::Close() {
  closed_ = true;
  sweep_.cancel();
  for (auto& s : sockets_) {
    boost::system::error_code ec;
    s->sock.close(ec);
  }
}

Result<UDPHop::Socket*> UDPHop::socketWithRoom() {
  for (auto& s : sockets_)
    if (!s->free.empty()) return s.get();
  if (closed_) return Fail("upstream connect: closed");
  if (sockets_.size() >= kMaxSockets) return Fail("upstream connect: too many queries in flight");
  auto s = std::make_shared<Socket>(ex_);
  boost::system::error_code ec;
  s->sock.open(upstream_.protocol(), ec);
  if (!ec) s->sock.connect(upstream_, ec);
  if (!ec) s->sock.non_blocking(true, ec);
  if (ec) return Fail("upstream connect: " + net::ErrorText(ec));
  s->free.reserve(kSlots);
  for (unsigned i = kSlots; i-- > 0;) s->free.push_back(static_cast<uint16_t>(i));
  sockets_.push_back(s);
  net::Spawn(ex_, "doq upstream replies", readLoop(s), log::Logger());
  return s.get();
}

Status UDPHop::Send(std::span<uint8_t> query, HopTicket ticket) {
  if (query.size() < 2) return Fail("upstream query write: message too short");
  auto s = socketWithRoom();
  if (!s) return std::unexpected(std::move(s.error()));
  Socket& sock = **s;
  const unsigned index = sock.free.back();
  sock.free.pop_back();
  Slot& slot = sock.slots[index];
  const uint16_t id = static_cast<uint16_t>(slot.generation << kIndexBits | index);
  query[0] = static_cast<uint8_t>(id >> 8);
  query[1] = static_cast<uint8_t>(id);
  sock.out.push_back({static_cast<uint16_t>(index), outBytes_.size(), query.size()});
  outBytes_.insert(outBytes_.end(), query.begin(), query.end());
  slot.ticket = std::move(ticket);
  slot.deadline = Clock::now() + timeout_;
  slot.busy = true;
  ++inFlight_;
  armSweep();
  if (!flushPosted_) {
    flushPosted_ = true;
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Flush();
    });
  }
  return Ok();
}

void UDPHop::Flush() {
  flushPosted_ = false;
  bool failed = false;
  for (size_t k = 0; k < sockets_.size(); ++k) {
    auto s = sockets_[k];  // a failed query's answer may open sockets
    if (!s->out.empty() && !flushSocket(*s)) failed = true;
  }
  outBytes_.clear();
  // A burst of large queries leaves no large buffer behind.
  if (outBytes_.capacity() > (1u << 20)) outBytes_.shrink_to_fit();
  if (failed && batchEnd_) batchEnd_();
}

bool UDPHop::flushSocket(Socket& s) {
  const size_t count = s.out.size();
  if (msgs_.size() < count) {
    msgs_.resize(count);
    iov_.resize(count);
  }
  for (size_t i = 0; i < count; ++i) {
    iov_[i] = {outBytes_.data() + s.out[i].offset, s.out[i].size};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  bool ok = true;
  size_t done = 0;
  bool retried = false;
  while (done < count) {
    if (closed_ || !s.sock.is_open()) break;
    const int n = ::sendmmsg(s.sock.native_handle(), msgs_.data() + done, static_cast<unsigned>(count - done),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      retried = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A refusal reported for an earlier datagram says nothing of this one.
    if (n < 0 && errno == ECONNREFUSED && !retried) {
      retried = true;
      continue;
    }
    // This query could not leave (a full buffer, an unreachable upstream):
    // it is answered now; the rest are tried.
    const std::string why = std::string("upstream query write: ") + std::strerror(n < 0 ? errno : EAGAIN);
    const unsigned index = s.out[done].index;
    ++done;
    retried = false;
    ok = false;
    if (s.slots[index].busy) finish(s, index, Fail(why));
  }
  s.out.clear();
  return ok;
}

void UDPHop::finish(Socket& s, unsigned index, Result<std::span<uint8_t>> result) {
  Slot& slot = s.slots[index];
  HopTicket ticket = std::move(slot.ticket);
  slot.busy = false;
  slot.ticket = {};
  slot.generation = static_cast<uint8_t>((slot.generation + 1) % kGenerations);
  s.free.push_back(static_cast<uint16_t>(index));
  --inFlight_;
  deliver_(ticket, std::move(result));
}

asio::awaitable<void> UDPHop::readLoop(std::shared_ptr<Socket> sp) {
  // The hop may go while this waits; the socket stays until the loop ends.
  std::weak_ptr<UDPHop> weak = weak_from_this();
  Socket& s = *sp;
  std::vector<uint8_t> room(size_t{kReadBatch} * kReplyRoom);
  std::array<mmsghdr, kReadBatch> msgs{};
  std::array<iovec, kReadBatch> iov{};
  for (;;) {
    auto [ec] = co_await s.sock.async_wait(udp::socket::wait_read, use_nothrow);
    if (ec) co_return;
    auto self = weak.lock();
    if (!self || closed_) co_return;
    for (int round = 0; round < kRoundsPerWake && s.sock.is_open(); ++round) {
      for (unsigned i = 0; i < kReadBatch; ++i) {
        iov[i] = {room.data() + i * kReplyRoom, kReplyRoom};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(s.sock.native_handle(), msgs.data(), kReadBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A refused datagram (nobody listening) surfaces here and ends only
        // its query, by its deadline.
        if (errno == ECONNREFUSED) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        const size_t len = msgs[i].msg_len;
        uint8_t* data = room.data() + i * kReplyRoom;
        if (len < 2) continue;  // no ID: belongs to no query
        const uint16_t id = static_cast<uint16_t>(data[0] << 8 | data[1]);
        const unsigned index = id & (kSlots - 1);
        Slot& slot = s.slots[index];
        if (!slot.busy || slot.generation != id >> kIndexBits) continue;  // late or forged
        data[0] = data[1] = 0;
        finish(s, index, std::span<uint8_t>(data, len));
      }
      if (batchEnd_ && n > 0) batchEnd_();
      if (n < static_cast<int>(kReadBatch)) break;
    }
  }
}

void UDPHop::armSweep() {
  if (sweeping_ || closed_) return;
  sweeping_ = true;
  // Deadlines are checked a few times per timeout, not one timer each.
  sweep_.expires_after(std::max(timeout_ / 8, std::chrono::milliseconds(10)));
  sweep_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->sweeping_ = false;
    if (!ec) self->sweep();
  });
}

void UDPHop::sweep() {
  if (inFlight_ == 0 || closed_) return;
  const auto now = Clock::now();
  bool any = false;
  for (size_t k = 0; k < sockets_.size(); ++k) {
    auto s = sockets_[k];  // a delivery may open sockets
    for (unsigned i = 0; i < kSlots; ++i)
      if (s->slots[i].busy && s->slots[i].deadline <= now) {
        finish(*s, i, Fail("upstream query read: i/o timeout", ErrorKind::Timeout));
        any = true;
      }
  }
  if (any && batchEnd_) batchEnd_();
  if (inFlight_ > 0) armSweep();
}

}  // namespace veilgate::doq
