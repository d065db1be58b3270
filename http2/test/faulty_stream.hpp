// A byte stream that breaks on purpose: it passes every operation to the
// stream it wraps, and the Nth one (reads, writes, flushes and shutdowns
// counted together) fails with an I/O error, or stalls, as a peer that
// stopped reading or a link that went silent would make it: a stalled
// operation fails once the stream is cancelled, or goes on as if nothing
// happened once the plan releases it (the link came back).
#pragma once

#include "tarn/http2/byte_stream.hpp"
#include "tarn/testing/nth_call.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn::http2::testing {

class StreamFaultPlan : public tarn::testing::NthCall {
 public:
  enum class Mode { Fail, Stall };
  // Operation `n` (from 1; 0: none) fails or stalls; counting starts anew.
  void arm(int n, Mode mode);
  // Whether the operation named `what`, the next one, is the one.
  bool next(std::string_view what, Mode& mode);
  // Lets stalled operations go on, and every later stall too.
  void release();
  bool released() const;
  // Called by release() (from any thread) for an operation that stalls.
  void on_release(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Fail;
  bool released_ = false;
  std::vector<std::function<void()>> wakes_;
};

class FaultyStream final : public ByteStream {
 public:
  FaultyStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<StreamFaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Result<void>> write(std::span<const std::uint8_t> buf) override;
  Task<Result<void>> flush() override;
  Task<Result<void>> shutdown() override;
  void cancel() override;

 private:
  // The error of an operation that fails, or of one that stalls until
  // the stream is cancelled; nothing when a stall was released.
  Task<std::optional<Error>> fault(StreamFaultPlan::Mode mode);

  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<StreamFaultPlan> plan_;
  // The timers stalled operations wait on (one read and one write at most).
  std::list<std::shared_ptr<asio::steady_timer>> stalled_;
  bool cancelled_ = false;
};

}  // namespace tarn::http2::testing
