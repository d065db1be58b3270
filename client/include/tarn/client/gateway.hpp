// The local WebDAV gateway: HTTP/1.1 in front (for Finder, Windows,
// davfs2, rclone, browsers), one HTTP/2 request to the device per HTTP/1.1
// request behind.
//
// Threads and buffering: every client connection runs on a strand of the
// runtime's executor; the HTTP/2 connection runs on a strand of its own.
// Bodies are never held whole: a request body is read from the client
// socket only when the HTTP/2 connection pulls it (as the device's flow
// control window allows), and a response body is read from the HTTP/2
// stream only as fast as the client socket takes it, its window reopening
// as it is read. Each client connection holds at most one response buffer
// (kResponseBuffer) and the socket's read buffer.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/client/upstream.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn::client {

// The largest piece of a response body read and written at once.
inline constexpr std::size_t kResponseBuffer = 256 * 1024;

// One answered request, for the verbose log.
struct AccessRecord {
  std::string method;
  std::string target;
  int status = 0;
  std::uint64_t body_bytes = 0;  // response body bytes sent
  std::chrono::steady_clock::duration elapsed{};
  bool upstream_failed = false;  // the gateway answered itself (502, 504)
};

// The request and response bodies flowing through the gateway, for a live
// status line: sessions register a body when it starts to flow, count its
// bytes and finish it. Thread-safe; the counting is one locked addition per
// piece (at most kResponseBuffer bytes), nothing per byte.
class Transfers {
 public:
  struct Entry {
    std::string name;  // the last part of the path, decoded
    bool upload = false;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    std::chrono::steady_clock::time_point start;
    bool complete = false;  // finished with every byte it announced
  };
  // The most finished transfers kept until take_finished(): a status line
  // that nobody draws must not collect them without end.
  static constexpr std::size_t kMaxFinished = 64;

  std::uint64_t begin(std::string name, bool upload, std::optional<std::uint64_t> total);
  void add(std::uint64_t id, std::uint64_t bytes);
  void finish(std::uint64_t id, bool complete);
  // The transfers in flight, by id (oldest first).
  std::vector<std::pair<std::uint64_t, Entry>> in_flight() const;
  // Transfers finished since the last call, oldest first.
  std::vector<Entry> take_finished();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> live_;
  std::vector<Entry> finished_;
};

// The name a transfer shows for a request target: the last segment of its
// path, percent-decoded ("/Files/My%20Movie.mov" -> "My Movie.mov").
std::string transfer_name(std::string_view target);

struct GatewayOptions {
  boost::asio::ip::tcp::endpoint listen;
  // Called (from any thread) after every answered request, if set.
  std::function<void(const AccessRecord&)> access_log;
  // Texts of the gateway's own 502 and 504 answers: says what to do about a
  // device that cannot be reached.
  std::string unreachable_hint;
  // Text of its 403 for a device that does not accept this computer: how
  // to pair it.
  std::string not_paired_hint;
  // Text of its 502 for a device whose key is not the one paired with.
  std::string key_changed_hint;
  // Whether answers carry the headers that keep the device's files from
  // running as pages of the gateway's origin (http1_mapping.hpp,
  // PagePolicy). Off only in the test that shows what they prevent.
  bool contain_pages = true;
  // Where bodies in flight are counted, if set.
  std::shared_ptr<Transfers> transfers;
};

class Gateway {
 public:
  // Binds the listening socket and starts accepting. Errors: the bind's,
  // under "failed to listen on ADDRESS".
  static Result<std::shared_ptr<Gateway>> start(const Executor& ex,
                                                std::shared_ptr<Upstream> upstream,
                                                GatewayOptions options);
  virtual ~Gateway() = default;

  virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
  // Stops accepting and closes every client connection.
  virtual void stop() = 0;
};

}  // namespace tarn::client
