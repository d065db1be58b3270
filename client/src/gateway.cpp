#include "tarn/client/gateway.hpp"

#include "gateway_session.hpp"

#include <boost/asio/as_tuple.hpp>

#include <fmt/format.h>

#include <mutex>
#include <vector>

namespace tarn::client {

namespace {

class GatewayImpl final : public Gateway, public std::enable_shared_from_this<GatewayImpl> {
 public:
  GatewayImpl(const Executor& ex, std::shared_ptr<const detail::SessionConfig> config)
      : ex_(ex), acceptor_(asio::make_strand(ex)), config_(std::move(config)) {}

  Result<void> listen(const asio::ip::tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      auto where = endpoint.address().is_v6()
                       ? fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port())
                       : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
      return io_error(ec).context(fmt::format("failed to listen on {}", where));
    }
    return ok();
  }

  void run() {
    rt::spawn(acceptor_.get_executor(), [self = shared_from_this()]() -> Task<void> {
      co_await self->accept_loop();
    });
  }

  asio::ip::tcp::endpoint local_endpoint() const override {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
  }

  void stop() override {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    std::lock_guard lock(mutex_);
    for (auto& weak : sessions_) {
      if (auto s = weak.lock()) s->close();
    }
    sessions_.clear();
  }

 private:
  Task<void> accept_loop() {
    for (;;) {
      auto strand = asio::make_strand(ex_);
      auto [ec, socket] =
          co_await acceptor_.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) continue;  // the client went away before it was accepted, or out of files
      auto session = std::make_shared<detail::Session>(strand, std::move(socket), config_);
      {
        std::lock_guard lock(mutex_);
        std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
        sessions_.push_back(session);
      }
      rt::spawn(session->executor(), [session]() -> Task<void> { co_await session->run(); });
    }
  }

  Executor ex_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const detail::SessionConfig> config_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<detail::Session>> sessions_;
};

}  // namespace

Result<std::shared_ptr<Gateway>> Gateway::start(const Executor& ex,
                                                std::shared_ptr<Upstream> upstream,
                                                GatewayOptions options) {
  auto config = std::make_shared<detail::SessionConfig>();
  config->upstream = std::move(upstream);
  config->access_log = std::move(options.access_log);
  config->unreachable_hint = std::move(options.unreachable_hint);
  config->mapping.loopback_hosts_only = options.listen.address().is_loopback();
  auto gateway = std::make_shared<GatewayImpl>(ex, config);
  TARN_CHECK(gateway->listen(options.listen));
  auto bound = gateway->local_endpoint();
  config->mapping.fallback_authority =
      bound.address().is_v6() ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                              : fmt::format("{}:{}", bound.address().to_string(), bound.port());
  gateway->run();
  return std::shared_ptr<Gateway>(gateway);
}

}  // namespace tarn::client
