// One client connection of the gateway: reads HTTP/1.x requests one after
// another, sends each to the device and writes its answer back.
#pragma once

#include "gateway_pages.hpp"
#include "tarn/client/gateway.hpp"
#include "tarn/client/http1_mapping.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>
#include <optional>
#include <span>

namespace tarn::client::detail {

using Strand = asio::strand<Executor>;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

struct SessionConfig {
  std::shared_ptr<Upstream> upstream;
  MappingOptions mapping;
  std::function<void(const AccessRecord&)> access_log;
  FailureHints hints;
  std::shared_ptr<Transfers> transfers;
  // Headers that keep the device's bodies and the gateway's own pages from
  // acting as pages of the gateway's origin (PagePolicy::None only in the
  // test that shows what they prevent).
  bool contain_pages = true;
};

// A body counted in Transfers from its first byte to the end of its
// request, however that ends.
class CountedTransfer {
 public:
  CountedTransfer() = default;
  CountedTransfer(Transfers* transfers, std::string name, bool upload,
                  std::optional<std::uint64_t> total)
      : transfers_(transfers),
        id_(transfers ? transfers->begin(std::move(name), upload, total) : 0) {}
  CountedTransfer(CountedTransfer&& o) noexcept
      : transfers_(std::exchange(o.transfers_, nullptr)), id_(o.id_), complete_(o.complete_) {}
  CountedTransfer& operator=(CountedTransfer&& o) noexcept {
    if (this != &o) {
      end();
      transfers_ = std::exchange(o.transfers_, nullptr);
      id_ = o.id_;
      complete_ = o.complete_;
    }
    return *this;
  }
  ~CountedTransfer() { end(); }
  void add(std::uint64_t n) {
    if (transfers_) transfers_->add(id_, n);
  }
  void complete() { complete_ = true; }
  void end() {
    if (transfers_) std::exchange(transfers_, nullptr)->finish(id_, complete_);
  }

 private:
  Transfers* transfers_ = nullptr;
  std::uint64_t id_ = 0;
  bool complete_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `socket` must run on `strand`, a strand of its own.
  Session(Strand strand, asio::ip::tcp::socket socket, std::shared_ptr<const SessionConfig> config);

  // Serves requests until the client leaves, an answer cannot be finished
  // or close() is called. Runs on the socket's strand.
  Task<void> run();
  // Ends the connection from any thread.
  void close();

  const Strand& executor() const { return executor_; }
  // Reads the body of request number `number` as the HTTP/2 side pulls it.
  // Runs on the strand. Fails once that request is over.
  Task<Result<std::size_t>> read_body(std::uint64_t number, std::span<std::uint8_t> out);

 private:
  Task<bool> serve_one();
  Task<bool> answer_own(const ClientRequest* request, int status, std::string text,
                        AccessRecord& record);
  Task<bool> answer_page(const ClientRequest* request, OwnPage page, AccessRecord& record);
  Task<bool> answer(const ClientRequest& request, http::Response response, AccessRecord& record);
  Task<bool> broken_off(const ClientRequest& request, bool head_unsent, std::string why,
                        AccessRecord& record);
  Task<bool> write_all(std::span<const asio::const_buffer> buffers);
  Task<void> linger_and_close();
  bool body_done() const {
    return !parser_ || (body_chunked_ ? parser_->is_done() : body_left_ == 0);
  }
  void log(AccessRecord& record, std::chrono::steady_clock::time_point start);

  Strand executor_;
  asio::ip::tcp::socket socket_;
  std::shared_ptr<const SessionConfig> config_;
  std::string peer_;
  boost::beast::flat_buffer in_;
  std::optional<Parser> parser_;
  std::uint64_t number_ = 0;  // of the request being served
  // The request body: chunked bodies go through the parser; bodies of a
  // known length are read straight into the reader's buffer.
  bool body_chunked_ = false;
  std::uint64_t body_left_ = 0;
  bool closing_ = false;
  CountedTransfer upload_;  // the request body being read
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t out_size_ = 0;
};

}  // namespace tarn::client::detail
