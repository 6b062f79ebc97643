// The second hop of a DoQ query: plain DNS over UDP to one upstream (the
// service's own UDP listener) through a few connected sockets that every
// query of a server shares, each reply matched to its query by message ID.
// A query costs a slot in a fixed table, no socket, task or buffer of its
// own; its reply or its deadline frees the slot. The queries of one turn of
// the loop leave together, one sendmmsg(2) per socket. Runs on one executor (a
// strand, or a loop run by one thread), like the server that owns it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace veilgate::doq {

// What a query carries to its answer: opaque to the hop.
struct HopTicket {
  std::weak_ptr<void> owner;
  int64_t stream = -1;
  uint8_t tag = 0;
};

class UDPHop : public std::enable_shared_from_this<UDPHop> {
 public:
  // Room for a reply; a longer datagram is cut there.
  static constexpr size_t kReplyRoom = 4096;
  // Queries in flight per socket, and sockets at most.
  static constexpr unsigned kSlots = 1024;
  static constexpr unsigned kMaxSockets = 64;

  // Called once for every query sent: with the reply datagram (its ID set
  // back to 0, not yet decoded) or why there is none.
  using Deliver = std::function<void(HopTicket&, Result<std::span<uint8_t>>)>;
  // Called after the replies of one read have been delivered.
  using BatchEnd = std::function<void()>;

  UDPHop(boost::asio::any_io_executor ex, boost::asio::ip::udp::endpoint upstream,
         std::chrono::milliseconds timeout, Deliver deliver, BatchEnd batchEnd);
  ~UDPHop();

  // Queues a copy of `query` (its first two bytes are overwritten with the
  // hop's ID) to leave with the others of this turn of the loop; the answer
  // comes through Deliver, never from inside this call. Fails at once when
  // no socket can be opened or every slot is taken.
  Status Send(std::span<uint8_t> query, HopTicket ticket);
  // Sends what is queued now (else it leaves once the current handler ends).
  void Flush();

  // Closes the sockets; queries in flight get no answer.
  void Close();

  size_t InFlight() const { return inFlight_; }
  size_t Sockets() const { return sockets_.size(); }

 private:
  struct Slot {
    HopTicket ticket;
    std::chrono::steady_clock::time_point deadline;
    uint8_t generation = 0;
    bool busy = false;
  };
  struct Socket {
    explicit Socket(boost::asio::any_io_executor ex) : sock(std::move(ex)) {}
    boost::asio::ip::udp::socket sock;
    std::array<Slot, kSlots> slots;
    std::vector<uint16_t> free;
    // Queries waiting for the flush: slot index and where in `outBytes_`.
    struct Out {
      uint16_t index;
      size_t offset, size;
    };
    std::vector<Out> out;
  };

  Result<Socket*> socketWithRoom();
  boost::asio::awaitable<void> readLoop(std::shared_ptr<Socket> s);
  void finish(Socket& s, unsigned index, Result<std::span<uint8_t>> result);
  // Sends one socket's queue; false when a query failed (and was answered).
  bool flushSocket(Socket& s);
  void armSweep();
  void sweep();

  boost::asio::any_io_executor ex_;
  boost::asio::ip::udp::endpoint upstream_;
  std::chrono::milliseconds timeout_;
  Deliver deliver_;
  BatchEnd batchEnd_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  boost::asio::steady_timer sweep_;
  bool sweeping_ = false;
  bool closed_ = false;
  bool flushPosted_ = false;
  // The bytes of the queued queries, and the headers of one sendmmsg(2):
  // kept between turns, so a warm hop allocates nothing per query.
  std::vector<uint8_t> outBytes_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  size_t inFlight_ = 0;
};

}  // namespace veilgate::doq
