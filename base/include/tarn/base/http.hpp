// HTTP messages as the server hands them to a request handler, and as a
// handler answers them. Bodies stream in both directions: a handler reads
// the request body as it arrives and returns a response whose body the
// server pulls as the peer can take it. Nothing here knows about HTTP/2 or
// WebDAV.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::http {

struct Header {
  std::string name;  // lower case
  std::string value;
};

class Headers {
 public:
  // Adds a header; the name is stored in lower case.
  void add(std::string name, std::string value);
  // Replaces every header of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of a header, names compared without regard to case.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Header> list_;
};

// A body read in pieces.
class Body {
 public:
  virtual ~Body() = default;
  // Reads at most buf.size() bytes into buf. 0 means the body ended. An error
  // means it broke off (the peer reset the stream, the disk failed, ...).
  virtual Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
  // The total length, when it is known ahead.
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
};

// A body held in memory, for small generated answers.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  std::optional<std::uint64_t> length() const override { return data_.size(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

std::unique_ptr<Body> empty_body();
std::unique_ptr<Body> string_body(std::string data);

// Reads a whole body into memory, refusing more than `limit` bytes (an error
// of kind FileTooLarge).
Task<Result<std::string>> read_to_string(Body& body, std::size_t limit);

struct Request {
  std::string method;
  std::string scheme;     // "http" or "https"; may be empty
  std::string authority;  // host[:port]; may be empty
  std::string target;     // path and query exactly as sent; may be empty
  Headers headers;
  std::string peer;  // the peer's socket address, "1.2.3.4:5678"
  std::unique_ptr<Body> body = empty_body();

  // The target without its query.
  std::string_view path() const;
  // The request URI in its usual text form: scheme and authority in front of
  // the target when the request carries them.
  std::string uri() const;
};

struct Response {
  int status = 200;
  Headers headers;
  // Null means no body. A body's length() becomes the content-length when the
  // handler did not set one.
  std::unique_ptr<Body> body;
};

Response simple_response(int status, std::string text = {});

// The standard reason phrase of a status ("Not Found"), or "" if unknown.
std::string_view reason_phrase(int status);

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers one request. Never fails: every failure is an error response.
  virtual Task<Response> handle(Request request) = 0;
};

}  // namespace tarn::http
