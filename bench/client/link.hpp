// The bench client's way to the daemon: a tunnel and an HTTP/2 client over
// it, the way the gateway makes one, and the request bodies the scenarios
// send and drain.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/http2/client.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Device {
  asio::ip::tcp::endpoint endpoint;
  std::vector<std::uint8_t> public_key;
  // The computer's static private key, for a daemon that serves only its
  // paired computers; a fresh key per tunnel when empty.
  std::vector<std::uint8_t> client_key = {};
};

// Opens a TCP connection, runs the tunnel opening and handshake and starts
// HTTP/2 on the encrypted stream, with the settings the gateway uses.
Task<Result<std::unique_ptr<http2::Client>>> open_link(const Executor& ex, const Device& device);

// A request without a body, or with `body`.
http::Request make_request(std::string method, std::string target,
                           std::unique_ptr<http::Body> body = nullptr);

// Reads a body to its end without keeping it; the number of bytes.
Task<Result<std::uint64_t>> drain(http::Body& body);

// Sends `request` and drains the answer. Fails unless the status is
// `expected` or `also` (checked before the body is read, so a refusal is
// not counted as data).
Task<Result<std::uint64_t>> exchange(http2::Client& client, http::Request request, int expected,
                                     int also = 0);

// The contents of a file, read as the peer's window pulls it. The reads
// are plain read(2) calls on the calling thread: the file sits in the page
// cache, and the client is one thread as curl is, so a hop to a pool per
// piece would only measure the hop.
Result<std::unique_ptr<http::Body>> file_body(const std::string& path);

// `size` bytes of a fixed random pattern, generated as pulled.
std::unique_ptr<http::Body> pattern_body(std::uint64_t size);

}  // namespace tarn::bench
