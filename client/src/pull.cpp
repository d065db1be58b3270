// tarn pull: the device's files and folders to this computer.
#include "tarn/base/text.hpp"
#include "tarn/client/transfer.hpp"
#include "transfer_impl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>

namespace tarn::client {

namespace {

using namespace detail;
using State = TransferItem::State;

struct FileJob {
  RemoteEntry entry;
  fs::path target;
  std::size_t item = 0;  // its place in the report
};

// The partial files found in one folder of the computer: by the name they
// are a part of.
using Partials =
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::uint64_t>>>;

class Pull {
 public:
  Pull(Remote& remote, TransferOptions options, TransferReport& report)
      : remote_(remote), options_(options), report_(report), link_(options.link_patience) {}

  // A file or folder of the device, to `target`. A folder's tree is walked
  // a level at a time, the folders of one level listed at once (as many as
  // files move at once): a listing costs a round trip, which a tree of a
  // thousand folders pays once per level instead of once per folder.
  Task<void> add(const RemoteEntry& entry, fs::path target) {
    if (!entry.is_dir) {
      co_await note_folder(target.parent_path());
      add_file(entry, std::move(target));
      co_return;
    }
    dir_times_.push_back({target, entry.modified, depth_of(target)});
    std::vector<std::pair<std::string, fs::path>> level{{entry.path, std::move(target)}};
    while (!level.empty()) {
      std::vector<std::vector<std::pair<std::string, fs::path>>> found(level.size());
      // Named, not a temporary of the co_await: g++ 12 destroys those twice.
      std::function<Task<void>(std::size_t)> read = [&](std::size_t i) -> Task<void> {
        if (co_await make_dir(level[i].second))
          found[i] = co_await read_folder(level[i].first, level[i].second);
      };
      co_await run_workers(level.size(), options_.streams, read);
      std::vector<std::pair<std::string, fs::path>> next;
      for (auto& f : found) std::move(f.begin(), f.end(), std::back_inserter(next));
      level = std::move(next);
    }
  }

  Task<void> run() {
    if (options_.progress) options_.progress->planning_done();
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    std::function<Task<void>(std::size_t)> work = [this](std::size_t i) -> Task<void> {
      co_await one(jobs_[i]);
    };
    co_await run_workers(jobs_.size(), options_.streams, work);
    // A folder's time is set once its files are in: the deepest first, as
    // each one's files change its parent's time.
    std::stable_sort(dir_times_.begin(), dir_times_.end(),
                     [](const auto& a, const auto& b) { return a.depth > b.depth; });
    for (const auto& d : dir_times_) {
      if (d.modified) (void)co_await local_set_time(d.dir, *d.modified);
    }
  }

 private:
  struct DirTime {
    fs::path dir;
    std::optional<SystemTime> modified;
    std::size_t depth;
  };
  static std::size_t depth_of(const fs::path& p) {
    return std::size_t(std::distance(p.begin(), p.end()));
  }

  Task<bool> make_dir(const fs::path& dir) {
    auto made = co_await local_make_dir(dir);
    if (!made) {
      report_.problems.push_back(error_text(made.error()));
      co_return false;
    }
    if (*made) ++report_.folders;
    co_return true;
  }

  // Plans the files of one folder of the device (its copy here made
  // already); its folders, for the next level.
  Task<std::vector<std::pair<std::string, fs::path>>> read_folder(std::string path,
                                                                  fs::path local) {
    std::vector<std::pair<std::string, fs::path>> folders;
    co_await note_folder(local);
    std::vector<RemoteEntry> entries;
    std::function<void(RemoteEntry)> keep = [&entries](RemoteEntry e) {
      entries.push_back(std::move(e));
    };
    auto listed = co_await remote_.list(path, keep);
    if (!listed) {
      report_.problems.push_back(fmt::format("{}: {}", path, error_text(listed.error())));
      co_return folders;
    }
    link_.went_through();
    for (auto& e : entries) {
      // Another run's parts on the device are not the device's files.
      if (parse_partial_name(e.name)) continue;
      auto child = local / fs::path(e.name);
      if (e.is_dir) {
        dir_times_.push_back({child, e.modified, depth_of(child)});
        folders.emplace_back(e.path, child);
      } else {
        add_file(e, child);
      }
    }
    co_return folders;
  }

  // Learns what parts earlier runs left in `dir`, once per folder.
  Task<void> note_folder(fs::path dir) {
    if (dir.empty()) dir = ".";
    auto key = dir.string();
    if (partials_.contains(key)) co_return;
    auto& found = partials_[key];
    auto listed = co_await local_list(dir);
    if (!listed) co_return;
    for (auto& e : *listed) {
      auto of = parse_partial_name(e.name);
      if (of && e.stat.is_file) found[of->name].emplace_back(e.name, e.stat.size);
    }
  }

  void add_file(const RemoteEntry& entry, fs::path target) {
    TransferItem item;
    item.from = entry.path;
    item.to = target.string();
    item.size = entry.size;
    report_.items.push_back(std::move(item));
    jobs_.push_back({entry, std::move(target), report_.items.size() - 1});
    if (options_.progress) options_.progress->planned(1, entry.size);
  }

  Task<void> one(FileJob& job) {
    auto& item = report_.items[job.item];
    auto name = job.target.filename().string();
    auto folder = job.target.parent_path();
    if (folder.empty()) folder = ".";
    auto mtime = job.entry.modified ? ns_of(*job.entry.modified) : 0;
    auto fp = version_fingerprint(job.entry.name, job.entry.size, mtime, job.entry.etag);
    auto part = folder / partial_name(name, fp);

    if (options_.skip_same_size) {
      auto there = co_await local_stat(job.target);
      if (there && there->is_file && there->size == job.entry.size) {
        item.state = State::skipped;
        if (options_.progress)
          options_.progress->end(options_.progress->begin(name, job.entry.size, job.entry.size));
        co_return;
      }
    }
    // Parts of other versions go; this version's part is gone on from.
    std::uint64_t offset = 0;
    auto& parts = partials_[folder.string()];
    if (auto it = parts.find(parse_partial_name(part.filename().string())->name);
        it != parts.end()) {
      for (const auto& [file, size] : it->second) {
        if (file == part.filename().string() && size <= job.entry.size) {
          offset = size;
        } else {
          co_await local_remove(folder / file);
        }
      }
    }
    item.resumed = offset;
    std::uint64_t id = options_.progress ? options_.progress->begin(name, job.entry.size, offset)
                                         : 0;
    auto outcome = co_await fetch(job, part, offset, item, id);
    if (options_.progress) options_.progress->end(id);
    if (!outcome) {
      item.state = State::failed;
      item.error = error_text(outcome.error());
    }
  }

  // Downloads the file into `part` from `offset` on, trying again while
  // the link comes back, and puts it in place.
  Task<Result<void>> fetch(FileJob& job, const fs::path& part, std::uint64_t offset,
                           TransferItem& item, std::uint64_t id) {
    auto since = std::chrono::steady_clock::now();
    std::optional<SystemTime> modified = job.entry.modified;
    for (int attempt = 0;; ++attempt) {
      auto got = co_await fetch_once(job, part, offset, item, id, modified);
      if (got) break;
      if (!is_link_failure(got.error())) co_return std::move(got).error();
      if (attempt == 0) since = std::chrono::steady_clock::now();
      if (!co_await link_.again(since, attempt)) co_return std::move(got).error();
    }
    // The part holds the whole file: its time, then its name.
    if (modified) {
      auto timed = co_await local_set_time(part, *modified);
      if (!timed) item.time_kept = false;
    } else {
      item.time_kept = false;
    }
    co_return co_await local_rename(part, job.target);
  }

  // One request: on failure `offset` says how much the part holds now.
  Task<Result<void>> fetch_once(FileJob& job, const fs::path& part, std::uint64_t& offset,
                                TransferItem& item, std::uint64_t id,
                                std::optional<SystemTime>& modified) {
    if (offset == job.entry.size && offset > 0)
      co_return ok();  // a whole part, left before its rename
    auto response = co_await remote_.get(job.entry.path, offset, job.entry.etag);
    if (!response) co_return std::move(response).error();
    link_.went_through();
    if (response->status == 200 && offset > 0) {
      // The file changed since the part was made: it starts over.
      offset = 0;
      if (options_.progress) options_.progress->rewind(id, 0);
    }
    if (auto lm = response->headers.get("last-modified")) {
      if (auto t = parse_http_date(*lm)) modified = t;
    }
    std::optional<std::uint64_t> expected;
    if (response->body && response->body->length()) expected = offset + *response->body->length();
    auto fd = co_await local_open_write(part, offset == 0);
    if (!fd) co_return std::move(fd).error();
    auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kFileChunk);
    std::optional<Error> broke;
    for (bool end = false; !end && !broke;) {
      std::size_t filled = 0;
      while (filled < kFileChunk) {
        auto n = co_await response->body->read(
            std::span(chunk.get() + filled, kFileChunk - filled));
        if (!n) {
          broke = std::move(n).error();
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        filled += *n;
        item.moved += *n;
        if (options_.progress) options_.progress->add(id, *n);
      }
      if (filled == 0) continue;
      auto written = co_await local_write_at(fd->get(), std::span(chunk.get(), filled), offset);
      if (!written) {
        (void)co_await local_close(std::move(fd).value());
        co_return std::move(written).error().context(
            fmt::format("failed to write {}", to_display(part.string())));
      }
      offset += filled;
    }
    auto closed = co_await local_close(std::move(fd).value());
    if (broke) co_return std::move(*broke);
    if (!closed) co_return std::move(closed).error();
    if (expected && offset != *expected) {
      co_return Error::custom(ErrorKind::UnexpectedEof, "the device's answer ended short");
    }
    job.entry.size = offset;
    item.size = offset;
    co_return ok();
  }

  Remote& remote_;
  TransferOptions options_;
  TransferReport& report_;
  LinkWatch link_;
  std::vector<FileJob> jobs_;
  std::vector<DirTime> dir_times_;
  std::unordered_map<std::string, Partials> partials_;
};

// The name a device path's copy takes here: its last segment; the root's
// is "device".
std::string local_name_of(const RemoteEntry& entry) {
  return entry.name.empty() ? "device" : entry.name;
}

}  // namespace

Task<void> pull(Remote& remote, const std::vector<std::string>& sources,
                const std::filesystem::path& local, TransferOptions options,
                TransferReport& report) {
  auto start = std::chrono::steady_clock::now();
  Pull job(remote, options, report);
  auto there = co_await local_stat(local);
  if (!there) {
    report.problems.push_back(error_text(there.error()));
    co_return;
  }
  bool into = there->is_dir;
  if (sources.size() > 1 && !into) {
    report.problems.push_back(fmt::format("{} is not a folder: several files go into a folder",
                                          to_display(local.string())));
    co_return;
  }
  for (const auto& source : sources) {
    auto entry = co_await remote.stat(source);
    if (!entry) {
      report.problems.push_back(fmt::format("{}: {}", source, error_text(entry.error())));
      continue;
    }
    auto target = into ? local / fs::path(local_name_of(*entry)) : local;
    co_await job.add(*entry, std::move(target));
  }
  co_await job.run();
  report.elapsed = std::chrono::steady_clock::now() - start;
}

Task<void> pull_files_of(Remote& remote, const std::string& folder,
                         const std::filesystem::path& local, TransferOptions options,
                         TransferReport& report) {
  auto start = std::chrono::steady_clock::now();
  Pull job(remote, options, report);
  auto make = [local]() -> Result<void> {
    std::error_code ec;
    std::filesystem::create_directories(local, ec);
    if (ec)
      return Error::io(ec).context(
          fmt::format("failed to make the folder {}", to_display(local.string())));
    return ok();
  };
  auto made = co_await rt::blocking(std::move(make));
  if (!made) {
    report.problems.push_back(error_text(made.error()));
    co_return;
  }
  std::vector<RemoteEntry> files;
  std::function<void(RemoteEntry)> keep = [&files](RemoteEntry e) {
    if (!e.is_dir && !parse_partial_name(e.name)) files.push_back(std::move(e));
  };
  auto listed = co_await remote.list(folder, keep);
  if (!listed) {
    report.problems.push_back(fmt::format("{}: {}", folder, error_text(listed.error())));
    co_return;
  }
  for (auto& f : files) {
    auto target = local / fs::path(f.name);
    co_await job.add(f, std::move(target));
  }
  co_await job.run();
  report.elapsed = std::chrono::steady_clock::now() - start;
}

}  // namespace tarn::client
