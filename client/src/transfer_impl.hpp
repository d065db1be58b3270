// What pull and push share: the computer's files on the blocking pool, a
// file as a request body, the wait for a dropped link, and a few workers
// taking files from one list.
#pragma once

#include "tarn/base/fd.hpp"
#include "tarn/base/http.hpp"
#include "tarn/client/transfer.hpp"

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>

namespace tarn::client::detail {

namespace fs = std::filesystem;

struct LocalStat {
  bool exists = false;
  bool is_dir = false;
  bool is_file = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// stat(2) of `path` (links followed); an error other than "no such file".
Task<Result<LocalStat>> local_stat(fs::path path);
// The names in a folder, sorted, with what each is (links followed).
struct LocalEntry {
  std::string name;
  LocalStat stat;
};
Task<Result<std::vector<LocalEntry>>> local_list(fs::path dir);
// Makes a folder; false when one is there already. An error when
// something else is there.
Task<Result<bool>> local_make_dir(fs::path dir);
Task<Result<UniqueFd>> local_open_read(fs::path path);
// Opens for writing, created when missing (mode 0666 less the umask,
// as any program's new file), emptied when `truncate`.
Task<Result<UniqueFd>> local_open_write(fs::path path, bool truncate);
Task<Result<void>> local_write_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);
// Sets the modification time (the access time to the same) of the file
// open on `fd`.
Task<Result<void>> local_set_time(int fd, SystemTime modified);
Task<Result<void>> local_set_time(fs::path path, SystemTime modified);
Task<Result<void>> local_close(UniqueFd fd);
Task<Result<void>> local_rename(fs::path from, fs::path to);
Task<void> local_remove(fs::path path);

SystemTime time_of_ns(std::int64_t ns);
std::int64_t ns_of(SystemTime t);

// A local file from `offset` on, `length` bytes, as a request body: read
// in kFileChunk pieces on the blocking pool; `counted` hears of every piece
// handed to the connection.
class FileBody final : public http::Body {
 public:
  FileBody(std::shared_ptr<UniqueFd> fd, std::uint64_t offset, std::uint64_t length,
           std::function<void(std::uint64_t)> counted);
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override;
  std::optional<std::uint64_t> length() const override { return length_; }

 private:
  std::shared_ptr<UniqueFd> fd_;
  std::uint64_t offset_, length_, left_;
  std::function<void(std::uint64_t)> counted_;
  std::unique_ptr<std::uint8_t[]> chunk_;
  std::size_t have_ = 0, pos_ = 0;
};

// Whether a file that met a dropped link should be tried again: the link
// has been down for less than the patience, or some other file got through
// since this one failed. Waits before saying yes.
class LinkWatch {
 public:
  explicit LinkWatch(std::chrono::milliseconds patience) : patience_(patience) {}
  // A request went through: the link is up.
  void went_through() { last_ok_ = std::chrono::steady_clock::now(); }
  // `since`: when this file's streak of failures began.
  Task<bool> again(std::chrono::steady_clock::time_point since, int attempt);

 private:
  std::chrono::milliseconds patience_;
  std::chrono::steady_clock::time_point last_ok_{};
};

// Runs `work(i)` for i in [0, count) on at most `streams` coroutines at
// once, all on the caller's executor, and waits for every one. The
// executor must run one thing at a time (one thread, or a strand).
Task<void> run_workers(std::size_t count, std::size_t streams,
                       std::function<Task<void>(std::size_t)> work);

// Tells the person at the terminal what happened to one file.
std::string error_text(const Error& error);

}  // namespace tarn::client::detail
