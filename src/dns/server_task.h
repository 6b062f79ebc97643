// What every DNS listener keeps per message in flight, and the pool it comes
// from: once the pool is warm a message costs no allocation here.
//
// The buffer holds two bytes of room and then the message: the TCP length
// prefix of a reply goes into that room, so a reply leaves in one write.
// The reply is written over the request (see ResponseWriter::ReplyBuffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dns/wire/constants.h"
#include "dns/wire/message.h"

namespace veilgate::dns {

// Room in front of every message for the 2-byte length of TCP framing.
inline constexpr size_t kFrameRoom = 2;
// What a pooled buffer holds without growing: any UDP query we accept (one
// byte more tells an oversized datagram) and any UDP reply we send.
inline constexpr size_t kPooledMessageSize = 4096 + 1;

// Bytes that are never zero-filled: they are always written before read.
class MessageBuffer {
 public:
  MessageBuffer() : bytes_(new uint8_t[kFrameRoom + kPooledMessageSize]), size_(kPooledMessageSize) {}

  // The message area (after the frame room).
  uint8_t* Message() { return bytes_.get() + kFrameRoom; }
  size_t Capacity() const { return size_; }

  // Room for a message of n bytes; what was in the buffer is lost when it grows.
  void Reserve(size_t n) {
    if (n <= size_) return;
    bytes_.reset(new uint8_t[kFrameRoom + n]);
    size_ = n;
  }

  // A reply area of at least n bytes: the message area when it is large
  // enough, else a separate one, so the request stays readable.
  std::span<uint8_t> ReplyArea(size_t n) {
    if (n <= size_) return {Message(), size_};
    if (n > spareSize_) {
      spare_.reset(new uint8_t[kFrameRoom + n]);
      spareSize_ = n;
    }
    return {spare_.get() + kFrameRoom, spareSize_};
  }

  // Back to the pooled size, for the next message.
  void Reset() {
    if (size_ != kPooledMessageSize) {
      bytes_.reset(new uint8_t[kFrameRoom + kPooledMessageSize]);
      size_ = kPooledMessageSize;
    }
    spare_.reset();
    spareSize_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;
  std::unique_ptr<uint8_t[]> spare_;
  size_t spareSize_ = 0;
};

// The per-message state a listener's task types share.
struct MessageState {
  MessageState() { nameText.reserve(wire::kMaxNameTextSize); }

  MessageBuffer buffer;
  std::string nameText;
  std::optional<wire::Message> request;

  void Reset() {
    buffer.Reset();
    request.reset();
  }
};

// A free list of T per thread: each event loop takes from and returns to
// its own, with no lock (a task that ends on another thread than the one
// that took it simply joins that thread's list). T needs Reset(). Idle
// objects beyond a bound are freed, so a burst does not pin memory.
template <class T>
class Pool {
 public:
  struct Deleter {
    void operator()(T* t) const { Pool::Instance().put(t); }
  };
  using Ptr = std::unique_ptr<T, Deleter>;

  static Pool& Instance() {
    thread_local Pool pool;
    return pool;
  }

  Ptr Take() {
    if (!free_.empty()) {
      T* t = free_.back();
      free_.pop_back();
      return Ptr(t);
    }
    return Ptr(new T);
  }

  ~Pool() {
    for (T* t : free_) delete t;
  }

 private:
  static constexpr size_t kMaxIdle = 512;

  void put(T* t) {
    t->Reset();
    if (free_.size() < kMaxIdle) {
      free_.push_back(t);
      return;
    }
    delete t;
  }

  Pool() { free_.reserve(kMaxIdle); }
  std::vector<T*> free_;
};

}  // namespace veilgate::dns
