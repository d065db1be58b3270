#include "tarn/client/gateway.hpp"

#include "gateway_session.hpp"
#include "tarn/base/text.hpp"

#include <boost/asio/as_tuple.hpp>

#include <fmt/format.h>

#include <mutex>
#include <vector>

namespace tarn::client {

namespace {

class GatewayImpl final : public Gateway, public std::enable_shared_from_this<GatewayImpl> {
 public:
  // The acceptor gets its own strand, since the accept loop and the close posted by stop() both
  // touch it and must not run at once.
  GatewayImpl(const Executor& ex, std::shared_ptr<const detail::SessionConfig> config)
      : ex_(ex), acceptor_(asio::make_strand(ex)), config_(std::move(config)) {}

  Result<void> listen(const asio::ip::tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    // Has to come before bind() to have an effect on it. Once a step fails, ec skips the rest and
    // the first error is reported.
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
    rt::spawn(acceptor_.get_executor(),
              [self = shared_from_this()]() -> Task<void> { co_await self->accept_loop(); });
  }

  asio::ip::tcp::endpoint local_endpoint() const override {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
  }

  // May be called from another thread: the acceptor is closed on its strand, and Session::close()
  // merely posts, so holding mutex_ here doesn't wait for a session.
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
      auto strand = rt::make_strand(ex_);
      auto [ec, socket] = co_await acceptor_.async_accept(strand,
                                                          asio::as_tuple(asio::use_awaitable));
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

std::uint64_t Transfers::begin(std::string name, bool upload, std::optional<std::uint64_t> total) {
  std::lock_guard lock(mutex_);
  auto id = next_++;
  live_.emplace(id,
                Entry{std::move(name), upload, 0, total, std::chrono::steady_clock::now(), false});
  return id;
}

void Transfers::add(std::uint64_t id, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // An id that is unknown or already finished is ignored.
  if (auto it = live_.find(id); it != live_.end()) it->second.done += bytes;
}

void Transfers::finish(std::uint64_t id, bool complete) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  it->second.complete = complete;
  // Drops the oldest entry when the list is full, so it stays bounded even if nobody calls
  // take_finished().
  if (finished_.size() >= kMaxFinished) finished_.erase(finished_.begin());
  finished_.push_back(std::move(it->second));
  live_.erase(it);
}

std::vector<std::pair<std::uint64_t, Transfers::Entry>> Transfers::in_flight() const {
  std::lock_guard lock(mutex_);
  return {live_.begin(), live_.end()};
}

std::vector<Transfers::Entry> Transfers::take_finished() {
  std::lock_guard lock(mutex_);
  // Leaves the list empty, so a finished transfer is handed out once.
  return std::exchange(finished_, {});
}

// Takes the last path segment for display: "/a/b%20c.txt?x=1" gives "b c.txt", and "/" gives "/".
// The split comes before decoding, so an encoded slash stays within the name.
std::string transfer_name(std::string_view target) {
  auto path = target.substr(0, target.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it is. "%20" gives 2 * 16 + 0 =
    // 32, a space, while "%0A" gives 10 and is shown as "?".
    if (path[i] == '%' && i + 2 < path.size() && hex_digit(path[i + 1]) >= 0 &&
        hex_digit(path[i + 2]) >= 0) {
      char c = char(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
      // Control characters would move the cursor of the status line.
      out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
      i += 2;
    } else {
      out.push_back(static_cast<unsigned char>(path[i]) < 0x20 || path[i] == 0x7f ? '?' : path[i]);
    }
  }
  return out.empty() ? "/" : out;
}

Result<std::shared_ptr<Gateway>> Gateway::start(const Executor& ex,
                                                std::shared_ptr<Upstream> upstream,
                                                GatewayOptions options) {
  auto config = std::make_shared<detail::SessionConfig>();
  config->upstream = std::move(upstream);
  config->access_log = std::move(options.access_log);
  config->hints.unreachable = std::move(options.unreachable_hint);
  config->hints.not_paired = std::move(options.not_paired_hint);
  config->hints.key_changed = std::move(options.key_changed_hint);
  config->contain_pages = options.contain_pages;
  config->transfers = std::move(options.transfers);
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
