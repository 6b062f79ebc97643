// HTTP/2 on a DoH connection: one nghttp2 client session, each query one
// stream (RFC 8484 POST). The session is fed from the TLS stream by readH2
// and drained into it by writeH2; both run on the connection's strand, as do
// the nghttp2 callbacks, which find their query through the stream's user
// data. A query that gives up (time-out, cancel) clears that pointer first,
// so nothing reaches into its finished frame.
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>

#include "asio/use_nothrow.h"
#include "dns/upstream_https_conn.h"

namespace veilgate::dns {

namespace asio = boost::asio;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Frames are gathered up to this size before one TLS write.
constexpr size_t kWriteBatch = 16 * 1024;
// Room for the answers of many concurrent streams before a WINDOW_UPDATE.
constexpr int32_t kConnectionWindow = 1 << 20;

// nghttp2 copies names and values when a request is submitted; these only
// need to live through that call.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::string http2Error(std::string_view what, int code) {
  return fmt::format("http2: {}: {}", what, nghttp2_strerror(code));
}

}  // namespace

struct DoHConn::H2Callbacks {
  static DoHConn* conn(void* user) { return static_cast<DoHConn*>(user); }
  static Pending* pending(nghttp2_session* session, int32_t streamId) {
    return static_cast<Pending*>(nghttp2_session_get_stream_user_data(session, streamId));
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameSize, const uint8_t* value, size_t valueSize, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Pending* p = pending(session, frame->hd.stream_id);
    if (!p || nameSize != 7 || std::memcmp(name, ":status", 7) != 0) return 0;
    unsigned status = 0;
    const char* text = reinterpret_cast<const char*>(value);
    auto [end, ec] = std::from_chars(text, text + valueSize, status);
    // Interim (1xx) responses come before the real one and are skipped.
    if (ec == std::errc() && end == text + valueSize && status >= 200) p->status = status;
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t streamId, const uint8_t* data,
                         size_t size, void*) {
    Pending* p = pending(session, streamId);
    if (!p || p->tooLarge) return 0;
    if (p->response.size() + size > kMaxDoHBodySize) {
      p->tooLarge = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_CANCEL);
      return 0;
    }
    p->response.insert(p->response.end(), data, data + size);
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        // Streams the server still serves finish here; new queries go to a
        // new connection.
        conn(user)->usable_.store(false, std::memory_order_release);
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (Pending* p = pending(session, frame->hd.stream_id)) p->complete = true;
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session* session, int32_t streamId, uint32_t errorCode, void* user) {
    Pending* p = pending(session, streamId);
    if (!p) return 0;
    DoHExchange outcome;
    if (p->tooLarge) {
      outcome.reply = Failf("response body exceeds {} bytes", kMaxDoHBodySize);
    } else if (errorCode == NGHTTP2_NO_ERROR && p->complete && p->status != 0) {
      outcome.reply = DoHReply{p->status, std::move(p->response)};
    } else if (errorCode == NGHTTP2_REFUSED_STREAM) {
      // Never processed (RFC 9113 section 8.7): safe to send elsewhere.
      outcome.reply = Fail("stream refused by server");
      outcome.connectionLost = true;
    } else if (errorCode != NGHTTP2_NO_ERROR) {
      outcome.reply = Failf("stream reset by server: {}", nghttp2_http2_strerror(errorCode));
    } else {
      outcome.reply = Fail("stream closed before the response ended");
    }
    conn(user)->finish(p, std::move(outcome));
    return 0;
  }

  static ssize_t readBody(nghttp2_session* session, int32_t streamId, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void*) {
    Pending* p = pending(session, streamId);
    if (!p) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const size_t n = std::min(length, p->body.size() - p->sent);
    std::memcpy(buf, p->body.data() + p->sent, n);
    p->sent += n;
    if (p->sent == p->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Status DoHConn::startH2() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0) return Fail(http2Error("session", rv));
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Callbacks::onStreamClose);
  int rv = nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return Fail(http2Error("session", rv));

  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  if ((rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings))) != 0)
    return Fail(http2Error("settings", rv));
  if ((rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow)) != 0)
    return Fail(http2Error("window", rv));

  while (Pending* p = waiting_.PopFront()) submitH2(p);
  return Ok();
}

void DoHConn::submitH2(Pending* p) {
  std::array<char, 8> length{};
  auto [end, ec] = std::to_chars(length.data(), length.data() + length.size(), p->body.size());
  const DoHTarget& t = *target_;
  const nghttp2_nv headers[] = {
      header(":method", "POST"),
      header(":scheme", "https"),
      header(":authority", t.endpoint.authority),
      header(":path", t.endpoint.target),
      header("content-type", "application/dns-message"),
      header("accept", "application/dns-message"),
      header("content-length", std::string_view(length.data(), end - length.data())),
  };
  nghttp2_data_provider body{};
  body.read_callback = &H2Callbacks::readBody;
  const int32_t id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, p);
  if (id < 0) {
    // Out of stream IDs: this connection is used up, a new one will do.
    const bool lost = id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
    if (lost) usable_.store(false, std::memory_order_release);
    finish(p, DoHExchange{Fail(http2Error("request", id)), lost});
    return;
  }
  p->streamId = id;
  active_.PushBack(p);
  wakeWorker();
}

void DoHConn::abandonH2(Pending* p) {
  active_.Remove(p);
  if (!session_) return;
  nghttp2_session_set_stream_user_data(session_, p->streamId, nullptr);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, p->streamId, NGHTTP2_CANCEL);
  wakeWorker();
}

void DoHConn::endH2Session() {
  // nghttp2_session_del calls no callbacks, so no query is touched here.
  if (session_) nghttp2_session_del(session_);
  session_ = nullptr;
}

asio::awaitable<void> DoHConn::readH2() {
  readBuf_.resize(kReadChunk);
  while (state_ == State::Open) {
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(readBuf_), use_nothrow);
    if (state_ != State::Open) break;
    if (ec) {
      closeWith(DoHConnectionError("read", ec), true);
      break;
    }
    const ssize_t rv = nghttp2_session_mem_recv(session_, readBuf_.data(), n);
    if (rv < 0) {
      closeWith(Error(http2Error("receive", static_cast<int>(rv))), true);
      break;
    }
    // After a GOAWAY, once the last stream has ended the session has nothing
    // more to do.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      closeWith(Error("connection closed by server"), true);
      break;
    }
    wakeWorker();
  }
}

asio::awaitable<void> DoHConn::writeH2(std::shared_ptr<DoHConn> self) {
  (void)self;  // holds the connection while this task runs
  writeBuf_.reserve(kWriteBatch + kReadChunk);
  while (state_ == State::Open) {
    writeBuf_.clear();
    while (writeBuf_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        closeWith(Error(http2Error("send", static_cast<int>(n))), true);
        co_return;
      }
      if (n == 0) break;
      writeBuf_.insert(writeBuf_.end(), data, data + n);
    }
    if (writeBuf_.empty()) {
      co_await wake_.async_wait(use_nothrow);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(writeBuf_), use_nothrow);
    if (state_ != State::Open) break;
    if (ec) {
      closeWith(DoHConnectionError("write", ec), true);
      break;
    }
  }
}

}  // namespace veilgate::dns
