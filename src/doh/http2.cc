// HTTP/2 through nghttp2's session API, over a TLS socket driven directly:
// one reader loop feeding nghttp2 everything the socket has, one handler
// task per request stream, and a flush that hands nghttp2's pending frames
// to TLS in one write once the reader has drained the socket or the
// handlers that finished in the same turn of the loop have answered.
// Everything of a connection runs on the one-thread loop that accepted it.
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "asio/use_nothrow.h"
#include "doh/connection.h"
#include "log/logger.h"

namespace veilgate::doh {
namespace {

namespace asio = boost::asio;

constexpr uint32_t kMaxConcurrentStreams = 100;
// Handlers still running on one connection, counting those whose stream the
// client already reset: past this the client is opening and resetting streams
// faster than they are answered, and the connection is ended.
constexpr size_t kMaxRunningHandlers = 2 * kMaxConcurrentStreams;
// Request bodies buffered at once on one connection.
constexpr size_t kMaxConnectionBodyBytes = kMaxBodySize;
// Bytes of frames gathered for one TLS write.
constexpr size_t kWriteBatch = 64 * 1024;

// Scratch space of the connections of one thread: each read is fed to
// nghttp2 and each batch written before anything else runs on the thread,
// so an idle connection holds no buffer of its own.
thread_local std::array<uint8_t, 16 * 1024> tReadBuffer;
thread_local std::string tWriteBatch;

// nghttp2's memory. A session allocates a 16 KiB frame buffer up front and
// keeps it for its whole life. nghttp2 packs each outgoing frame into it
// within one nghttp2_session_mem_send call and only reads its own lengths
// and positions afterwards, and the flush copies every frame out before
// anything else runs on the thread: so the sessions of one thread share one
// frame buffer, and an idle connection holds none. Other large blocks (a
// long incoming frame) are mapped straight from the system, whose pages stay
// unbacked until written. Every block carries a header saying where it came
// from.
constexpr size_t kMappedFrom = 8192;
constexpr size_t kBlockHeader = 16;  // keeps malloc's alignment

enum class Origin : uint8_t { Heap, Mapped, Shared };

struct BlockHeader {
  size_t size;  // usable bytes
  Origin origin;
};

// Set while a session is being made: its first large block is its frame
// buffer, and the thread's shared one is handed out instead.
thread_local bool tFrameBufferNext = false;

// The thread's shared frame buffer, made on first use. Never freed: a
// session may be deleted after its thread has ended (with its io_context),
// and its free still reads the block's header. Kept in a process-wide list
// so that leak checkers see it held.
void* sharedFrameBuffer(size_t size) {
  thread_local BlockHeader* block = nullptr;
  if (block != nullptr)
    return block->size >= size ? reinterpret_cast<uint8_t*>(block) + kBlockHeader : nullptr;
  void* raw = std::malloc(size + kBlockHeader);
  if (raw == nullptr) return nullptr;
  static std::mutex mu;
  static std::vector<void*> kept;
  {
    std::lock_guard lock(mu);
    kept.push_back(raw);
  }
  block = static_cast<BlockHeader*>(raw);
  *block = BlockHeader{size, Origin::Shared};
  return static_cast<uint8_t*>(raw) + kBlockHeader;
}

void* blockAlloc(size_t size, bool zero) {
  if (size >= kMappedFrom && tFrameBufferNext) {
    tFrameBufferNext = false;
    if (void* shared = sharedFrameBuffer(size)) {
      if (zero) std::memset(shared, 0, size);
      return shared;
    }
  }
  const size_t total = size + kBlockHeader;
  void* raw;
  const bool mapped = size >= kMappedFrom;
  if (mapped) {
    raw = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
  } else {
    raw = zero ? std::calloc(1, total) : std::malloc(total);
    if (raw == nullptr) return nullptr;
  }
  *static_cast<BlockHeader*>(raw) = BlockHeader{size, mapped ? Origin::Mapped : Origin::Heap};
  return static_cast<uint8_t*>(raw) + kBlockHeader;
}

BlockHeader* headerOf(void* p) {
  return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(p) - kBlockHeader);
}

void blockFree(void* p, void*) {
  if (p == nullptr) return;
  BlockHeader* h = headerOf(p);
  if (h->origin == Origin::Mapped)
    ::munmap(h, h->size + kBlockHeader);
  else if (h->origin == Origin::Heap)
    std::free(h);
}

void* memMalloc(size_t size, void*) { return blockAlloc(size, false); }
void* memCalloc(size_t n, size_t size, void*) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  return blockAlloc(n * size, true);
}
void* memRealloc(void* p, size_t size, void* u) {
  if (p == nullptr) return memMalloc(size, u);
  BlockHeader* h = headerOf(p);
  if (h->origin == Origin::Heap && size < kMappedFrom) {
    void* raw = std::realloc(h, size + kBlockHeader);
    if (raw == nullptr) return nullptr;
    static_cast<BlockHeader*>(raw)->size = size;
    return static_cast<uint8_t*>(raw) + kBlockHeader;
  }
  void* q = blockAlloc(size, false);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(size, h->size));
  blockFree(p, u);
  return q;
}

nghttp2_mem gMem{nullptr, memMalloc, blockFree, memCalloc, memRealloc};

struct Stream {
  HttpRequest req;
  size_t headerBytes = 0;
  bool handled = false;
  HttpResponse res;
  size_t sent = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(TLSSocket& tls, const Handler& handler, std::string remote)
      : tls_(tls), handler_(handler), remote_(std::move(remote)) {}
  ~Session() {
    if (s_) nghttp2_session_del(s_);
  }

  bool Init() {
    nghttp2_session_callbacks* cb;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 64 * 1024);
    tFrameBufferNext = true;
    int rv = nghttp2_session_server_new3(&s_, cb, this, opt, &gMem);
    tFrameBufferNext = false;
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes}};
    return nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
  }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    flush();
    while (!closed_) {
      TLSSocket::Step st = tls_.Read(tReadBuffer);
      if (st.bytes > 0) {
        if (nghttp2_session_mem_recv(s_, tReadBuffer.data(), st.bytes) < 0) break;
        continue;
      }
      if (st.error) break;
      // The socket is drained: answer what can be answered before waiting.
      flush();
      if (closed_ || (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_))) break;
      auto [ec] = co_await tls_.async_wait_for(st.want, use_nothrow);
      if (ec) break;
    }
    if (!closed_) flush();  // a GOAWAY nghttp2 queued on a protocol error
    closed_ = true;
    // Whatever still holds the session (handlers, a pending write wait)
    // sees closed_ and no longer touches the socket, which ends with the
    // caller.
  }

 private:
  static Session* of(void* p) { return static_cast<Session*>(p); }

  static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* u) {
    Session* self = of(u);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (self->running_ >= kMaxRunningHandlers) {
      nghttp2_session_terminate_session(s, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    auto st = std::make_unique<Stream>();
    st->req.remoteAddr = self->remote_;
    st->req.proto = "HTTP/2.0";
    st->req.headers.reserve(8);  // what a client sends, taken at once instead of growing
    self->streams_[f->hd.stream_id] = std::move(st);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    Session* self = of(u);
    auto it = self->streams_.find(f->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    Stream& st = *it->second;
    st.headerBytes += namelen + valuelen + 32;
    if (st.headerBytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      st.req.method = v;
    else if (n == ":path")
      st.req.target = v;
    else if (n == ":authority")
      st.req.headers.emplace_back("Host", v);
    else if (!n.starts_with(':'))
      st.req.headers.emplace_back(n, v);
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    Session* self = of(u);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    Stream& st = *it->second;
    if (st.req.bodyTooLarge) return 0;
    if (st.req.body.size() + len > kMaxBodySize) {
      st.req.bodyTooLarge = true;
      self->bodyBytes_ -= st.req.body.size();
      st.req.body = std::string();
      return 0;
    }
    if (self->bodyBytes_ + len > kMaxConnectionBodyBytes) {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    self->bodyBytes_ += len;
    st.req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* u) {
    Session* self = of(u);
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      self->dispatch(f->hd.stream_id);
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
    Session* self = of(u);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) {
      self->bodyBytes_ -= it->second->req.body.size();
      self->streams_.erase(it);
    }
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* st = static_cast<Stream*>(src->ptr);
    size_t n = std::min(length, st->res.body.size() - st->sent);
    std::memcpy(buf, st->res.body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->res.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void dispatch(int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->handled) return;
    Stream& st = *it->second;
    st.handled = true;
    ++running_;
    bodyBytes_ -= st.req.body.size();
    asio::co_spawn(tls_.get_executor(), handle(shared_from_this(), id, std::move(st.req)),
                   [self = shared_from_this()](std::exception_ptr e) {
                     if (e) --self->running_;
                   });
  }

  static asio::awaitable<void> handle(std::shared_ptr<Session> self, int32_t id, HttpRequest req) {
    const bool head = req.method == "HEAD";
    HttpResponse res = co_await self->handler_.Serve(req);
    --self->running_;
    if (self->closed_) co_return;
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) co_return;  // the client reset the stream meanwhile
    self->respond(id, *it->second, std::move(res), head);
  }

  void respond(int32_t id, Stream& st, HttpResponse&& res, bool head) {
    st.res = std::move(res);
    if (head) st.res.body.clear();
    std::string status = std::to_string(st.res.status);
    std::string length = std::to_string(st.res.body.size());
    if (!st.res.Header("Date")) st.res.Set("Date", HttpDate(std::chrono::system_clock::now()).View());
    // nghttp2 copies the header block, so one list and one text of
    // lower-cased names (as HTTP/2 requires) per thread serve every response.
    thread_local std::vector<nghttp2_nv> nv;
    thread_local std::string names;
    size_t namesSize = 0;
    st.res.ForEach([&](std::string_view k, std::string_view) { namesSize += k.size(); });
    if (names.size() < namesSize) names.resize(namesSize);  // before any pointer into it is taken
    nv.clear();
    auto add = [&](std::string_view k, std::string_view v) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    bool hasLength = false;
    size_t at = 0;
    st.res.ForEach([&](std::string_view name, std::string_view v) {
      char* lower = names.data() + at;
      for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      at += name.size();
      const std::string_view k(lower, name.size());
      if (k == "content-length") hasLength = true;
      if (k == "connection" || k == "keep-alive" || k == "transfer-encoding") return;
      add(k, v);
    });
    if (!hasLength) add("content-length", length);
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = readBody;
    nghttp2_submit_response(s_, id, nv.data(), nv.size(), st.res.body.empty() ? nullptr : &provider);
    scheduleFlush();
  }

  // Answers finished in this turn of the loop go out together.
  void scheduleFlush() {
    if (flushPosted_ || closed_) return;
    flushPosted_ = true;
    asio::post(tls_.get_executor(), [self = shared_from_this()] {
      self->flushPosted_ = false;
      self->flush();
    });
  }

  // Writes nghttp2's pending frames until they are all out or the socket is
  // full; a full socket keeps the unwritten tail here and a wait for room
  // continues later.
  void flush() {
    if (closed_ || writeBlocked_) return;
    for (;;) {
      std::string& out = pending_.empty() ? tWriteBatch : pending_;
      if (pending_.empty()) {
        out.clear();
        for (;;) {
          const uint8_t* data = nullptr;
          ssize_t n = nghttp2_session_mem_send(s_, &data);
          if (n < 0) return end();
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
          if (out.size() >= kWriteBatch) break;
        }
        if (out.empty()) break;
      }
      size_t at = 0;
      while (at < out.size()) {
        auto span = std::span(reinterpret_cast<const uint8_t*>(out.data()) + at, out.size() - at);
        TLSSocket::Step st = tls_.Write(span);
        if (st.error) return end();
        if (st.want != TLSSocket::Want::None) return waitForRoom(out, at, st.want);
        at += st.bytes;
      }
      if (&out == &pending_) pending_ = std::string();
    }
    if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) end();
  }

  void waitForRoom(const std::string& out, size_t written, TLSSocket::Want want) {
    if (&out != &pending_)
      pending_.assign(out, written);
    else
      pending_.erase(0, written);
    writeBlocked_ = true;
    tls_.async_wait_for(want, [self = shared_from_this()](boost::system::error_code ec) {
      self->writeBlocked_ = false;
      if (self->closed_) return;
      if (ec) return self->end();
      self->flush();
    });
  }

  // Ends the connection from the writing side: the reader's wait wakes and
  // the reader loop ends.
  void end() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    tls_.socket().cancel(ec);
    tls_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  TLSSocket& tls_;
  const Handler& handler_;
  std::string remote_;
  nghttp2_session* s_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::string pending_;  // frames a full socket did not take yet
  size_t running_ = 0;
  size_t bodyBytes_ = 0;
  bool closed_ = false;
  bool flushPosted_ = false;
  bool writeBlocked_ = false;
};

}  // namespace

asio::awaitable<void> ServeHTTP2(TLSSocket& stream, const Handler& handler, std::string remoteAddr) {
  auto session = std::make_shared<Session>(stream, handler, std::move(remoteAddr));
  if (!session->Init()) co_return;
  co_await session->Run();
}

}  // namespace veilgate::doh
