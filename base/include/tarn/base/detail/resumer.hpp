// A type-erased, move-only holder for the completion handler of a waiting
// coroutine. `resume()` posts the handler to its own executor, so a waiter
// is never resumed inline on the thread that released it.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

namespace tarn::detail {

template <class... Args>
class Resumer {
 public:
  Resumer() = default;
  template <class Handler>
  explicit Resumer(Handler&& h)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  void resume(Args... args) {
    auto impl = std::move(impl_);
    impl->resume(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void resume(Args... args) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h) : handler(std::move(h)) {}
    void resume(Args... args) override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
        std::move(h)(std::move(a)...);
      });
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace tarn::detail
