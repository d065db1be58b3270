// What one HTTP/2 connection announces to its peer, how much memory it may
// hold, and how long it waits for a peer that makes no progress. With the
// defaults a server connection measured about 40 KiB when idle and 0.8 MiB
// with one upload and one download stalled at their windows; however many
// streams stall, bodies take at most the connection window plus the body
// budget plus a minimal ring per open stream.
#pragma once

#include "tarn/http2/stream_budget.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tarn::http2 {

struct Settings {
  // SETTINGS_MAX_FRAME_SIZE announced to the peer (RFC 9113 section 6.5.2).
  std::uint32_t max_frame_size = 61440;
  // SETTINGS_INITIAL_WINDOW_SIZE: the most body bytes of one stream the peer
  // may send before the application has read them. Bounds the memory one
  // stream's unread body takes.
  std::uint32_t stream_window = 512 * 1024;
  // How far a server stream's window may grow while its reader keeps up:
  // each time the reader has read all there is and waits for more, and the
  // peer has sent at least a window since the window last grew, the window
  // doubles, up to this, with what the stream budget has left to grant
  // (StreamBudget::take_window). A link with a long round trip then
  // carries more than a window per round trip, and what a reader that
  // falls behind lets pile up stays within the budget's extra window. The
  // grant is held until the stream's state is gone; the connection's
  // window grows by the largest grant any of its streams had. At or below
  // stream_window, or without a stream budget, windows do not grow.
  std::uint32_t stream_window_most = 0;
  // The connection's receive window: the most unread body bytes of all
  // streams together.
  std::uint32_t connection_window = 1024 * 1024;
  // SETTINGS_MAX_CONCURRENT_STREAMS announced by a server.
  std::uint32_t max_concurrent_streams = 100;
  // The most bytes handed to the byte stream in one write. Frames are
  // gathered up to this size; it must hold the largest DATA frame plus its
  // 9-byte header (a tunnel sets it to what one of its frames carries).
  std::size_t write_batch = 65536;
  // The buffer each read from the byte stream fills while streams are open,
  // and the smaller one an idle connection waits with.
  std::size_t read_buffer = 64 * 1024;
  std::size_t idle_read_buffer = 16 * 1024;
  // Bytes of an outgoing body read ahead of the peer's window, per stream at
  // most...
  std::size_t body_buffer = 128 * 1024;
  // ...and for all streams of the connection together: a stream that starts
  // sending gets at most half of what is left, and never less than
  // min_body_buffer.
  std::size_t body_budget = 1024 * 1024;
  std::size_t min_body_buffer = 16 * 1024;
  // The most bytes of header names and values one message may carry.
  std::size_t max_header_bytes = 64 * 1024;

  // Liveness, for a peer that vanishes without closing (a link that goes
  // silent, a laptop that sleeps): while streams are open and nothing has
  // been received for `ping_after`, a PING is sent; when the peer is then
  // not heard from (its ACK or any other frame) for `ping_timeout`, the
  // connection fails with an error of kind TimedOut, and so do its open
  // streams, their bodies and waiting requests. A peer that is alive
  // answers at once, however busy its handlers are, so a connection that
  // waits for a slow answer is not mistaken for a dead one.
  //
  // Together they bound how long a vanished peer is noticed after its last
  // frame: 5 s + 10 s. That is within the 20 s in which the computer's
  // gateway must tell its user the device stopped answering, and the 30 s
  // in which the daemon must release what such a peer held. 5 s of silence
  // is long enough that a connection moving data never pings (every
  // WINDOW_UPDATE or DATA frame counts as heard); 10 s leaves room on a
  // poor Wi-Fi or cellular link for the frames queued ahead of the ACK. An
  // idle connection (no open streams) sends no PING: it costs no wake-ups.
  // Zero turns liveness checks off.
  std::chrono::milliseconds ping_after{5000};
  std::chrono::milliseconds ping_timeout{10000};

  // A stream that makes no progress for `stall_timeout` is reset
  // (RST_STREAM with CANCEL): its incoming body while a reader waits for
  // it and no DATA arrives, or its outgoing body while no byte of it can
  // be sent (the peer's window stays closed, or the body produces
  // nothing). Readers of its body then get an error of kind TimedOut and
  // an outgoing body is let go, so that what a handler holds (files,
  // locks) is released. The time a handler takes before it answers or
  // before it reads the request body is not counted: a long COPY is work,
  // not a stall. 60 s outlasts any pause of a peer that is still there
  // (a Finder window left open, a phone switching networks) while keeping
  // a peer that holds streams open on purpose from pinning files for long.
  // Zero turns the check off.
  std::chrono::milliseconds stall_timeout{60000};

  // While connections refused for want of a stream place have claims on
  // the next (StreamBudget), a server stream that has made no progress for
  // `yield_after` gives its place up: it is reset (RST_STREAM with CANCEL)
  // and its readers get an error of kind TimedOut, as after stall_timeout.
  // Progress is as above, except that a body that produces nothing is our
  // own slowness, not the peer's, and is not counted; a stream whose
  // request head is still arriving makes none. Streams that move bytes
  // keep their places however long they run, and with no claim standing
  // nothing changes. A place comes back once the stream's reset is sent:
  // when the peer has taken nothing written for `yield_after` as well, the
  // connection ends (kind TimedOut) rather than wait for it. 2 s is longer
  // than a peer that is there leaves a window shut while it reads (a
  // Finder copy, a browser's download), and short enough that a client
  // refused a place is served within about 3 s of its first try, with its
  // retries (the computer's gateway tries again after 0.1, 0.3, 0.7, 1.5
  // and 3.1 s), however many streams a peer keeps open without reading
  // them. Zero turns it off.
  std::chrono::milliseconds yield_after{2000};

  // A write that stays unfinished for `idle_write_timeout` while no stream
  // is open ends the connection with an error of kind TimedOut. PINGs and
  // the no-progress check above only watch a connection with open streams;
  // without this, a peer that stops reading once its streams are reset
  // would keep the connection and its buffers for ever. Such a write holds
  // control frames and at most one batch of data gathered before the
  // streams ended, which a peer that is there takes within moments; it is
  // counted from the later of the write's start and the last stream's end.
  // 15 s is what a vanished peer with open streams is given (ping_after +
  // ping_timeout), well within the 30 s in which the daemon must release
  // what such a peer held. Zero turns the check off.
  std::chrono::milliseconds idle_write_timeout{15000};

  // The places for open streams of every server connection that shares
  // this budget (the default: one budget for the whole process). A stream
  // the peer opens beyond it is refused with REFUSED_STREAM, which clients
  // retry; the connection's own max_concurrent_streams applies as well. A
  // place is held until the stream has closed and its handler and bodies
  // are gone, so it bounds the files and buffers behind streams too. The
  // budget must outlive every connection that uses it. Null: no budget
  // beyond the connection's own limit. Clients ignore it.
  StreamBudget* stream_budget = StreamBudget::process_wide();
};

// Settings are passed by value into coroutines, often as temporaries; g++
// 12 may destroy such a temporary twice (GCC PR 99576), which only a type
// without a destructor survives.
static_assert(std::is_trivially_copyable_v<Settings> && std::is_trivially_destructible_v<Settings>);

}  // namespace tarn::http2
