#include "quic/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace veilgate::quic {
namespace {

// From one page up, a block is mapped; below, malloc's small classes pack it
// better. A mapping that fails (the process's map count is at its limit)
// falls back to malloc.
constexpr size_t kMappedFrom = 4096 - 64;
constexpr size_t kHeader = 16;  // keeps malloc's alignment

struct Header {
  size_t size;  // usable bytes
  bool mapped;
};

Header* headerOf(void* p) { return reinterpret_cast<Header*>(static_cast<uint8_t*>(p) - kHeader); }

void* allocate(size_t size, bool zero) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  const size_t total = size + kHeader;
  void* raw = nullptr;
  bool mapped = false;
  if (size >= kMappedFrom) {
    raw = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mapped = raw != MAP_FAILED;
    if (!mapped) raw = nullptr;
  }
  // Fresh mappings are zero already: a calloc'd block leaves its pages alone.
  if (!raw) raw = zero ? std::calloc(1, total) : std::malloc(total);
  if (!raw) return nullptr;
  *static_cast<Header*>(raw) = Header{size, mapped};
  return static_cast<uint8_t*>(raw) + kHeader;
}

void release(void* p, void*) {
  if (!p) return;
  Header* h = headerOf(p);
  if (h->mapped)
    ::munmap(h, h->size + kHeader);
  else
    std::free(h);
}

void* memMalloc(size_t size, void*) { return allocate(size, false); }

void* memCalloc(size_t n, size_t size, void*) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  return allocate(n * size, true);
}

void* memRealloc(void* p, size_t size, void* u) {
  if (!p) return memMalloc(size, u);
  Header* h = headerOf(p);
  if (!h->mapped && size < kMappedFrom) {
    void* raw = std::realloc(h, size + kHeader);
    if (!raw) return nullptr;
    static_cast<Header*>(raw)->size = size;
    return static_cast<uint8_t*>(raw) + kHeader;
  }
  void* q = allocate(size, false);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(size, h->size));
  release(p, u);
  return q;
}

const ngtcp2_mem kMemory{nullptr, memMalloc, release, memCalloc, memRealloc};

}  // namespace

const ngtcp2_mem* ConnectionMemory() { return &kMemory; }

}  // namespace veilgate::quic
