// HTTP/2 through nghttp2's session API, pumped over the TLS stream: one
// reader loop feeding nghttp2, one writer loop draining it, one handler task
// per request stream. Everything of a connection runs on its strand.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <unordered_map>

#include "asio/use_nothrow.h"
#include "doh/connection.h"
#include "log/logger.h"
#include "net/spawn.h"

namespace veilgate::doh {
namespace {

namespace asio = boost::asio;

constexpr uint32_t kMaxConcurrentStreams = 100;
// Header block bytes (names and values) one request may carry.
constexpr size_t kMaxHeaderBytes = 1u << 20;
// Handlers still running on one connection, counting those whose stream the
// client already reset: past this the client is opening and resetting streams
// faster than they are answered, and the connection is ended.
constexpr size_t kMaxRunningHandlers = 2 * kMaxConcurrentStreams;
// Request bodies buffered at once on one connection.
constexpr size_t kMaxConnectionBodyBytes = kMaxBodySize;
constexpr size_t kReadBufferSize = 8 * 1024;

struct Stream {
  HttpRequest req;
  size_t headerBytes = 0;
  bool handled = false;
  HttpResponse res;
  size_t sent = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(TLSStream& tls, const Handler& handler, std::string remote)
      : tls_(tls), handler_(handler), remote_(std::move(remote)), wake_(tls.get_executor()) {}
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
    int rv = nghttp2_session_server_new2(&s_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes}};
    return nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
  }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    net::Spawn(tls_.get_executor(), "doh h2 writer", writer(self), log::Logger());
    wakeWriter();
    std::array<uint8_t, kReadBufferSize> buf;
    while (!closed_) {
      auto [ec, n] = co_await tls_.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec || closed_) break;
      ssize_t rv = nghttp2_session_mem_recv(s_, buf.data(), n);
      if (rv < 0) break;
      wakeWriter();
      if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) break;
    }
    closed_ = true;
    wakeWriter();
    // The writer ends on its own once woken; wait for it so the stream it
    // writes to outlives it.
    while (writerRunning_) {
      asio::steady_timer t(tls_.get_executor(), std::chrono::milliseconds(1));
      co_await t.async_wait(use_nothrow);
    }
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
    if (!st.res.Header("Date")) st.res.Set("Date", HttpDate(std::chrono::system_clock::now()));
    // Header names go out in lower case, as HTTP/2 requires.
    for (auto& [k, v] : st.res.headers)
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<nghttp2_nv> nv;
    nv.reserve(st.res.headers.size() + 2);
    auto add = [&](std::string_view k, std::string_view v) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    bool hasLength = false;
    for (const auto& [k, v] : st.res.headers) {
      if (k == "content-length") hasLength = true;
      if (k == "connection" || k == "keep-alive" || k == "transfer-encoding") continue;
      add(k, v);
    }
    if (!hasLength) add("content-length", length);
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = readBody;
    nghttp2_submit_response(s_, id, nv.data(), nv.size(), st.res.body.empty() ? nullptr : &provider);
    wakeWriter();
  }

  void wakeWriter() {
    wake_.cancel();
    wakePending_ = true;
  }

  static asio::awaitable<void> writer(std::shared_ptr<Session> self) {
    self->writerRunning_ = true;
    std::string out;
    for (;;) {
      self->wakePending_ = false;
      out.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(self->s_, &data);
        if (n <= 0) {
          if (n < 0) self->closed_ = true;
          break;
        }
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (out.size() >= 64 * 1024) break;
      }
      if (!out.empty()) {
        auto [ec, w] = co_await asio::async_write(self->tls_, asio::buffer(out), use_nothrow);
        if (ec) {
          self->closed_ = true;
          break;
        }
        continue;
      }
      if (!nghttp2_session_want_read(self->s_) && !nghttp2_session_want_write(self->s_)) self->closed_ = true;
      if (self->closed_) break;
      if (self->wakePending_) continue;
      self->wake_.expires_at(asio::steady_timer::time_point::max());
      co_await self->wake_.async_wait(use_nothrow);
    }
    self->writerRunning_ = false;
    // Unblocks the reader when the writer ended the connection.
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(self->tls_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  TLSStream& tls_;
  const Handler& handler_;
  std::string remote_;
  nghttp2_session* s_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  asio::steady_timer wake_;
  size_t running_ = 0;
  size_t bodyBytes_ = 0;
  bool closed_ = false;
  bool wakePending_ = false;
  bool writerRunning_ = false;
};

}  // namespace

asio::awaitable<void> ServeHTTP2(TLSStream& stream, const Handler& handler, std::string remoteAddr) {
  auto session = std::make_shared<Session>(stream, handler, std::move(remoteAddr));
  if (!session->Init()) co_return;
  co_await session->Run();
}

}  // namespace veilgate::doh
