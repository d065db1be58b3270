#include "tarn/daemon/logger.hpp"

#include "tarn/base/fd.hpp"
#include "tarn/base/file.hpp"
#include "tarn/base/panic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tarn::daemon {

std::string file_line(log::Level level, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 9);
  line += '[';
  line += log::level_name(level);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

platform::LogType os_log_type(log::Level level) {
  switch (level) {
    case log::Level::Error: return platform::LogType::Fault;
    case log::Level::Warn: return platform::LogType::Error;
    case log::Level::Info: return platform::LogType::Default;
    case log::Level::Debug: return platform::LogType::Info;
    case log::Level::Trace:
    case log::Level::Off: break;
  }
  return platform::LogType::Debug;
}

std::string os_log_text(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    if (c == '\0') {
      out += "(null)";
    } else {
      out += c;
    }
  }
  return out;
}

platform::SystemLogHandle* OsLogSink::handle(std::string_view target) {
  {
    std::shared_lock lock(mutex_);
    auto it = handles_.find(std::string(target));
    if (it != handles_.end()) return it->second;
  }
  std::unique_lock lock(mutex_);
  auto [it, inserted] = handles_.try_emplace(std::string(target), nullptr);
  if (inserted) it->second = platform::system_log_create(subsystem_, target);
  return it->second;
}

void OsLogSink::emit(const log::Record& record) {
  if (!log::passes(record.level)) return;
  platform::system_log_emit(handle(record.target), os_log_type(record.level),
                            os_log_text(record.message));
}

bool TarnLogger::enabled(log::Level level, std::string_view) const {
  return level == log::Level::Error || level == log::Level::Warn || level == log::Level::Info;
}

void TarnLogger::log(const log::Record& record) {
  sink_.emit(record);
  // A gone writer drops the line without report.
  (void)sender_.send(LogEntry{file_line(record.level, record.message), false});
}

void TarnLogger::flush() { (void)sender_.send(LogEntry{{}, true}); }

namespace {

// Writes the whole line; a failure drops the rest of it. The bytes that
// reached the file.
std::size_t write_line(int fd, const std::string& line) {
  std::size_t done = 0;
  (void)write_all(fd, line, &done);
  return done;
}

// Created (or emptied) with exactly kLogFileMode, whatever the creation
// mask lets through and whatever mode an earlier version left on it.
int open_log(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
  if (fd >= 0) (void)::fchmod(fd, kLogFileMode);
  return fd;
}

// "daemon.log" and what has been written to it in this run.
struct LogFile {
  std::filesystem::path path;
  int fd;
  std::uint64_t size = 0;

  // The full file becomes "daemon.log.1" and a new one takes its place.
  // When that cannot be done the file is emptied instead: the cap holds
  // either way.
  void rotate() {
    auto old = path;
    old += ".1";
    if (::rename(path.c_str(), old.c_str()) == 0) {
      int fresh = open_log(path);
      if (fresh >= 0) {
        ::close(fd);
        fd = fresh;
        size = 0;
        return;
      }
    }
    if (::ftruncate(fd, 0) == 0) ::lseek(fd, 0, SEEK_SET);
    size = 0;
  }

  void write(const std::string& line, std::uint64_t max_size) {
    if (size > 0 && size + line.size() > max_size) rotate();
    size += write_line(fd, line);
  }
};

}  // namespace

Task<void> log_writer(std::filesystem::path storage, LogQueue::Receiver receiver,
                      std::uint64_t max_file_size) {
  // A folder that cannot be made shows in the open below.
  co_await rt::blocking([&] { (void)ensure_directory(storage); });
  auto path = storage / "daemon.log";
  auto opened = co_await rt::blocking([&]() -> Result<int> {
    int fd = open_log(path);
    if (fd < 0) return Error::last_os_error();
    return fd;
  });
  if (!opened) panic(fmt::format("failed to open log file: {}", opened.error().debug()));
  LogFile file{path, *opened};

  // Lines that arrive together are written in one trip to the blocking pool;
  // each line is still written (or lost) on its own.
  std::vector<std::string> batch;
  while (auto entry = co_await receiver.recv()) {
    batch.clear();
    if (!entry->flush) batch.push_back(std::move(entry->line));
    while (batch.size() < 256) {
      auto more = receiver.try_recv();
      if (!more) break;
      if (!more->flush) batch.push_back(std::move(more->line));
    }
    if (batch.empty()) continue;  // flush markers only: write() already reached the file
    co_await rt::blocking([&] {
      for (const auto& line : batch) file.write(line, max_file_size);
    });
  }
  ::close(file.fd);
}

Result<void> setup_logging(const std::filesystem::path& storage, const Executor& ex,
                           std::uint64_t max_file_size) {
  auto [sender, receiver] = LogQueue::make();
  log::set_max_level(log::Level::Info);
  rt::spawn(ex, log_writer(storage, std::move(receiver), max_file_size));
  auto installed = log::set_logger(
      std::make_unique<TarnLogger>(std::string(kLogSubsystem), std::move(sender)));
  if (!installed) return std::move(installed).error().context("failed to set up logger");
  return {};
}

}  // namespace tarn::daemon
