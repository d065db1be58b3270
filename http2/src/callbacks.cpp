// The nghttp2 callbacks of a Connection. Each one only updates the
// connection's state and wakes the coroutine that waits for it; none
// throws, and none waits.
#include "connection.hpp"
#include "errors.hpp"
#include "tarn/http2/goaway.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tarn::http2::detail {

struct Callbacks {
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                      void* user_data) {
    auto& c = self(user_data);
    std::size_t n = std::min(length, c.gather_.room());
    // A partial copy is fine, as nghttp2 offers the rest again. With no room left, WOULDBLOCK
    // makes it stop and keep its output until the next send.
    if (n == 0) return NGHTTP2_ERR_WOULDBLOCK;
    std::memcpy(c.gather_.extend(n), data, n);
    return ssize_t(n);
  }

  // DATA frames are copied once, from the stream's ring straight into the
  // gathered output (NGHTTP2_DATA_FLAG_NO_COPY).
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                       std::size_t length, nghttp2_data_source*, void* user_data) {
    auto& c = self(user_data);
    auto st = c.find(frame->hd.stream_id);
    if (!st || st->out.size() < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
    std::size_t padlen = frame->data.padlen;  // no padding is ever chosen
    // Checked before anything is written or popped, because nghttp2 repeats the call for the same
    // frame after WOULDBLOCK. A frame with 100 body bytes and no padding needs 109 bytes of room.
    if (c.gather_.room() < 9 + length + padlen) return NGHTTP2_ERR_WOULDBLOCK;
    std::memcpy(c.gather_.extend(9), framehd, 9);
    // padlen counts this length byte too: a padlen of 8 is written as the value 7 followed by
    // seven zeros.
    if (padlen > 0) *c.gather_.extend(1) = std::uint8_t(padlen - 1);
    st->out.pop(c.gather_.extend(length), length);
    if (padlen > 1) std::memset(c.gather_.extend(padlen - 1), 0, padlen - 1);
    if (length > 0) st->out_progress = Clock::now();
    // The pump only refills a ring that is half free: waking it for less
    // would cost a wake-up per frame and gain nothing.
    if (st->out.free() >= refill_mark(st->out)) st->out_space.notify();
    return 0;
  }

  // Sizes DATA frames so that they fill the gathered output: the largest
  // the peer takes, or what still fits when that is a fair amount.
  static ssize_t data_length(nghttp2_session*, std::uint8_t, std::int32_t,
                             std::int32_t session_window, std::int32_t stream_window,
                             std::uint32_t peer_max_frame, void* user_data) {
    auto& c = self(user_data);
    std::size_t limit = std::min<std::size_t>(peer_max_frame, c.settings_.write_batch - 9);
    std::size_t room = c.gather_.room();
    if (room > 9 + 4096 && room - 9 < limit) limit = room - 9;
    limit = std::min(
        {limit, std::size_t(std::max(session_window, 1)), std::size_t(std::max(stream_window, 1))});
    return ssize_t(limit);
  }

  static ssize_t read_data(nghttp2_session*, std::int32_t stream_id, std::uint8_t*,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                           void* user_data) {
    auto& c = self(user_data);
    auto st = c.find(stream_id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t avail = st->out.size();
    if (avail == 0) {
      if (st->out_eof()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->framing_deferred();
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, avail);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (st->out_eof() && n == avail) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Only HEADERS that start a request open a stream; responses and trailers belong to one that
    // exists already.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self(user_data).on_open(frame->hd.stream_id);
    }
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                    std::uint8_t, void* user_data) {
    auto& c = self(user_data);
    auto st = c.find(frame->hd.stream_id);
    if (!st) return 0;
    st->header_bytes += namelen + valuelen;
    if (st->header_bytes > c.settings_.max_header_bytes) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    if (st->head_done()) return 0;  // trailers are not passed on
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n.empty() || n[0] != ':') {
      st->headers.add(std::string(n), std::string(v));
    } else if (n == ":method") {
      st->method = v;
    } else if (n == ":scheme") {
      st->scheme = v;
    } else if (n == ":authority") {
      st->authority = v;
    } else if (n == ":path") {
      st->path = v;
    } else if (n == ":status") {
      std::from_chars(v.data(), v.data() + v.size(), st->status);
    }
    return 0;
  }

  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      c.peer_acked_settings_ = true;
      c.on_peer_settled();
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      const auto& g = frame->goaway;
      c.peer_goaway_ = true;
      c.peer_goaway_code_ = g.error_code;
      if (g.error_code != NGHTTP2_NO_ERROR) {
        c.peer_goaway_text_ = fmt::format("peer sent goaway with {}",
                                          nghttp2_http2_strerror(g.error_code));
        // Its debug data, when it is short text, says why.
        std::string_view why(reinterpret_cast<const char*>(g.opaque_data),
                             std::min<std::size_t>(g.opaque_data_len, 1024));
        if (!why.empty() &&
            std::all_of(why.begin(), why.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; })) {
          c.peer_goaway_text_ += fmt::format(": {}", why);
        }
      }
      c.on_peer_settled();
      return 0;
    }
    if (frame->hd.type == NGHTTP2_PING) {
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) c.ping_sent_.reset();
      return 0;
    }
    auto st = c.find(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      st->reset_received();
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && !st->head_done()) {
      if (c.role_ == Connection::Role::Client && st->status < 200) {
        st->status = 0;  // an interim response (RFC 9110 section 15.2)
        st->headers = {};
        st->header_bytes = 0;
      } else {
        st->final_head_received();
        c.on_head(st, *frame);
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->end_stream_received();
      st->in_ready.notify();
    }
    return 0;
  }

  static int data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                        const std::uint8_t* data, std::size_t len, void* user_data) {
    auto& c = self(user_data);
    auto st = c.find(stream_id);
    if (!st || st->in_dropped()) {
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    st->in_since_growth += len;
    if (!st->in_direct.empty() && st->in.empty()) {
      // A reader waits with room: straight into its buffer.
      auto room = st->in_direct.subspan(st->in_direct_got);
      std::size_t n = std::min(room.size(), len);
      std::memcpy(room.data(), data, n);
      st->in_direct_got += n;
      data += n;
      len -= n;
      if (st->in_direct_got == st->in_direct.size()) st->in_direct = {};
    }
    st->in.append(data, len);
    st->in_progress = c.last_received_;
    st->in_ready.notify();
    return 0;
  }

  static int stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t code,
                          void* user_data) {
    auto& c = self(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto st = std::move(it->second);
    c.streams_.erase(it);
    if (c.streams_.empty()) c.became_idle();
    bool reset_by_peer = st->close();
    if (!st->in_ended() && !st->in_error) {
      st->in_error = stream_reset(code, reset_by_peer);
      // Closed by the peer's GOAWAY rather than by a reset of its own.
      if (!reset_by_peer && !c.peer_goaway_text_.empty()) {
        st->in_error = std::move(*st->in_error)
                           .context(c.peer_goaway_text_, goaway_error(c.peer_goaway_code_));
      }
    }
    st->head_ready.notify();
    st->in_ready.notify();
    st->out_space.notify();
    return 0;
  }

  static int frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        // nghttp2 explains a connection error in the GOAWAY's debug data.
        const auto& g = frame->goaway;
        std::string_view why(reinterpret_cast<const char*>(g.opaque_data), g.opaque_data_len);
        c.record(protocol_error(why.empty() ? c.last_session_error_ : std::string(why)));
      }
      return 0;
    }
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto st = c.find(frame->hd.stream_id);
    if (!st) return 0;
    st->end_stream_sent();
    // A complete response ends a request body nobody reads (RFC 9113
    // section 8.1).
    if (c.role_ == Connection::Role::Server && st->in_dropped() && !st->in_ended()) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int error(nghttp2_session*, int, const char* msg, std::size_t len, void* user_data) {
    auto& c = self(user_data);
    // Kept because frame_send falls back on it when a GOAWAY carries no text.
    c.last_session_error_.assign(msg, len);
    TARN_DEBUG(kTarget, "nghttp2: {}", c.last_session_error_);
    return 0;
  }
};

nghttp2_session* new_session(Connection::Role role, Connection* conn) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    throw std::bad_alloc();
  }
  nghttp2_session_callbacks_set_send_callback(cbs, &Callbacks::send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Callbacks::send_data);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, &Callbacks::data_length);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::frame_send);
  nghttp2_session_callbacks_set_error_callback2(cbs, &Callbacks::error);
  // Windows reopen only as the application reads (nghttp2_session_consume).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Closed streams are let go at once instead of being kept for the
  // priority tree, which this library does not use.
  nghttp2_option_set_no_closed_streams(opt, 1);

  nghttp2_session* session = nullptr;
  int rv = role == Connection::Role::Server ? nghttp2_session_server_new2(&session, cbs, conn, opt)
                                            : nghttp2_session_client_new2(&session, cbs, conn, opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  if (rv != 0) throw std::bad_alloc();
  return session;
}

// The source field stays zero because read_data finds the body by stream id, so the same provider
// suits any stream.
nghttp2_data_provider Connection::body_provider() {
  nghttp2_data_provider p{};
  p.read_callback = &Callbacks::read_data;
  return p;
}

}  // namespace tarn::http2::detail
