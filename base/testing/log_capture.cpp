#include "tarn/testing/log_capture.hpp"

namespace tarn::testing {

namespace {
class CaptureLogger final : public log::Logger {
 public:
  explicit CaptureLogger(LogCapture* capture) : capture_(capture) {}
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    capture_->add(CapturedRecord{r.level, std::string(r.target), std::string(r.message)});
  }
  void flush() override {}

 private:
  LogCapture* capture_;
};
}  // namespace

LogCapture& LogCapture::install() {
  static LogCapture* capture = [] {
    auto* c = new LogCapture();
    (void)log::set_logger(std::make_unique<CaptureLogger>(c));
    log::set_max_level(log::Level::Trace);
    return c;
  }();
  return *capture;
}

void LogCapture::add(CapturedRecord record) {
  {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  cv_.notify_all();
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::vector<CapturedRecord> LogCapture::find(std::string_view text,
                                             std::optional<log::Level> level) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedRecord> out;
  for (const auto& r : records_) {
    if (r.message.find(text) != std::string::npos && (!level || r.level == *level)) {
      out.push_back(r);
    }
  }
  return out;
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : records_) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace tarn::testing
