// tarn push: this computer's files and folders to the device.
#include "tarn/base/text.hpp"
#include "tarn/client/transfer.hpp"
#include "transfer_impl.hpp"

#include <fmt/format.h>

#include <iterator>
#include <unordered_map>

namespace tarn::client {

namespace {

using namespace detail;
using State = TransferItem::State;

// What is known of one folder on the device that files go to.
struct DeviceFolder {
  // Whether a file may be written under a partial name and moved over its
  // target (the camera roll takes neither other names nor moves).
  bool renames = true;
  // Whether its parts are known (a folder made by this run has none; an
  // existing one's come from its listing); otherwise a file's own part is
  // looked for.
  bool parts_known = false;
  // The parts it holds: by the name they are a part of, (part, size).
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::uint64_t>>> parts;
};

struct FileJob {
  fs::path source;
  LocalStat stat;
  std::string target;  // device path
  std::size_t item = 0;
};

class Push {
 public:
  Push(Remote& remote, TransferOptions options, TransferReport& report)
      : remote_(remote), options_(options), report_(report), link_(options.link_patience) {}

  void add_file(fs::path source, const LocalStat& st, std::string target) {
    TransferItem item;
    item.from = source.string();
    item.to = target;
    item.size = st.size;
    report_.items.push_back(std::move(item));
    jobs_.push_back({std::move(source), st, std::move(target), report_.items.size() - 1});
    if (options_.progress) options_.progress->planned(1, st.size);
  }

  // A folder of this computer, made on the device as `target` with
  // everything in it. The tree is walked a level at a time, the folders of
  // one level made and read at once (as many as files move at once): a
  // folder costs a round trip, which a tree of a thousand pays once per
  // level instead of once per folder.
  Task<void> add_tree(fs::path source, std::string target) {
    std::vector<std::pair<fs::path, std::string>> level{{std::move(source), std::move(target)}};
    while (!level.empty()) {
      std::vector<std::vector<std::pair<fs::path, std::string>>> found(level.size());
      // Named, not a temporary of the co_await: g++ 12 destroys those twice.
      std::function<Task<void>(std::size_t)> read = [&](std::size_t i) -> Task<void> {
        if (co_await make_folder(level[i].second))
          found[i] = co_await read_folder(level[i].first, level[i].second);
      };
      co_await run_workers(level.size(), options_.streams, read);
      std::vector<std::pair<fs::path, std::string>> next;
      for (auto& f : found) std::move(f.begin(), f.end(), std::back_inserter(next));
      level = std::move(next);
    }
  }

  // Plans the files of one folder (made on the device already); its
  // folders, for the next level.
  Task<std::vector<std::pair<fs::path, std::string>>> read_folder(fs::path local,
                                                                  std::string remote) {
    std::vector<std::pair<fs::path, std::string>> folders;
    auto entries = co_await local_list(local);
    if (!entries) {
      report_.problems.push_back(error_text(entries.error()));
      co_return folders;
    }
    if (!folders_[remote].parts_known) co_await learn_parts(remote);
    for (auto& e : *entries) {
      if (parse_partial_name(e.name)) continue;  // a pull's part, not a file yet
      auto child = join_path(remote, e.name);
      if (e.stat.is_dir) {
        folders.emplace_back(local / e.name, child);
      } else if (e.stat.is_file) {
        add_file(local / e.name, e.stat, child);
      } else {
        report_.problems.push_back(fmt::format("{}: not a file or a folder, left out",
                                               to_display((local / e.name).string())));
      }
    }
    co_return folders;
  }

  Task<void> run() {
    if (options_.progress) options_.progress->planning_done();
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    std::function<Task<void>(std::size_t)> work = [this](std::size_t i) -> Task<void> {
      co_await one(jobs_[i]);
    };
    co_await run_workers(jobs_.size(), options_.streams, work);
  }

 private:
  // Makes the folder unless it is there; false (and a problem noted) when
  // it cannot be had.
  Task<bool> make_folder(const std::string& path) {
    auto make = [&]() { return remote_.make_folder(path); };
    auto made = co_await with_link(make);
    if (made) {
      ++report_.folders;
      folders_[path].parts_known = true;
      co_return true;
    }
    if (made.error().kind() == ErrorKind::AlreadyExists) {
      auto look = [&]() { return remote_.stat(path); };
      auto there = co_await with_link(look);
      if (there && there->is_dir) co_return true;
      if (there) {
        report_.problems.push_back(fmt::format("{}: a file of that name is on the device", path));
        co_return false;
      }
      made = std::move(there).error();
    }
    report_.problems.push_back(fmt::format("{}: {}", path, error_text(made.error())));
    co_return false;
  }

  Task<void> learn_parts(const std::string& folder) {
    auto& f = folders_[folder];
    std::function<void(RemoteEntry)> note = [&f](RemoteEntry e) {
      if (auto of = parse_partial_name(e.name); of && !e.is_dir)
        f.parts[of->name].emplace_back(e.name, e.size);
    };
    auto list = [&]() { return remote_.list(folder, note); };
    auto listed = co_await with_link(list);
    f.parts_known = listed.ok();
  }

  // Runs a request again while the link comes back.
  template <class F>
  auto with_link(F& request) -> decltype(request()) {
    auto since = std::chrono::steady_clock::now();
    for (int attempt = 0;; ++attempt) {
      auto r = co_await request();
      if (r) link_.went_through();
      if (r || !is_link_failure(r.error())) co_return r;
      if (attempt == 0) since = std::chrono::steady_clock::now();
      if (!co_await link_.again(since, attempt)) co_return r;
    }
  }

  Task<void> one(FileJob& job) {
    auto& item = report_.items[job.item];
    auto name = std::string(job.target.substr(job.target.rfind('/') + 1));
    auto folder_path = parent_of(job.target);
    auto& folder = folders_[folder_path];
    auto fd = co_await local_open_read(job.source);
    if (!fd) {
      item.state = State::failed;
      item.error = error_text(fd.error());
      co_return;
    }
    auto file = std::make_shared<UniqueFd>(std::move(fd).value());
    std::uint64_t id = options_.progress ? options_.progress->begin(name, job.stat.size, 0) : 0;
    Result<void> done = Error::of_kind(ErrorKind::Unsupported);
    if (folder.renames && job.stat.size >= kResumableFrom)
      done = co_await by_part(job, folder, file, item, id);
    if (!done && done.error().kind() == ErrorKind::Unsupported)
      done = co_await whole(job, file, item, id);
    if (options_.progress) options_.progress->end(id);
    if (!done) {
      item.state = State::failed;
      item.error = error_text(done.error());
    }
  }

  std::function<void(std::uint64_t)> counter(TransferItem& item, std::uint64_t id) {
    return [this, &item, id](std::uint64_t n) {
      item.moved += n;
      if (options_.progress) options_.progress->add(id, n);
    };
  }

  // One PUT of the whole file, which the device takes in place only once
  // all of it arrived.
  Task<Result<void>> whole(FileJob& job, std::shared_ptr<UniqueFd> file, TransferItem& item,
                           std::uint64_t id) {
    auto send = [&]() -> Task<Result<Remote::PutOutcome>> {
      if (options_.progress) options_.progress->rewind(id, 0);
      Remote::Put p;
      p.length = job.stat.size;
      p.body = std::make_unique<FileBody>(file, 0, job.stat.size, counter(item, id));
      p.modified = time_of_ns(job.stat.mtime_ns);
      co_return co_await remote_.put(job.target, std::move(p));
    };
    auto put = co_await with_link(send);
    if (!put) co_return std::move(put).error();
    item.time_kept = put->time_kept;
    co_return ok();
  }

  // The file under a partial name beside its target, from what an earlier
  // attempt left there on, then moved over the target. Unsupported when the
  // folder takes no such name or no move: the caller sends it whole.
  Task<Result<void>> by_part(FileJob& job, DeviceFolder& folder, std::shared_ptr<UniqueFd> file,
                             TransferItem& item, std::uint64_t id) {
    auto name = std::string(job.target.substr(job.target.rfind('/') + 1));
    auto fp = version_fingerprint(name, job.stat.size, job.stat.mtime_ns, "");
    auto part_name = partial_name(name, fp);
    auto part = join_path(parent_of(job.target), part_name);
    std::uint64_t offset = 0;
    if (folder.parts_known) {
      auto it = folder.parts.find(parse_partial_name(part_name)->name);
      if (it != folder.parts.end()) {
        for (const auto& [file_name, size] : it->second) {
          if (file_name == part_name && size <= job.stat.size) {
            offset = size;
          } else {
            (void)co_await remote_.remove(join_path(parent_of(job.target), file_name));
          }
        }
      }
    } else {
      auto look = [&]() { return remote_.stat(part); };
      if (auto there = co_await with_link(look); there && !there->is_dir) {
        offset = there->size <= job.stat.size ? there->size : 0;
      }
    }
    item.resumed = offset;
    auto since = std::chrono::steady_clock::now();
    for (int attempt = 0;; ++attempt) {
      // The last byte goes again when all of it is there already: the
      // request that carries the file's time has a body.
      auto from = std::min(offset, job.stat.size - 1);
      if (options_.progress) options_.progress->rewind(id, 0), options_.progress->add(id, from);
      Remote::Put p;
      p.offset = from;
      p.total = job.stat.size;
      p.length = job.stat.size - from;
      p.body = std::make_unique<FileBody>(file, from, p.length, counter(item, id));
      p.modified = time_of_ns(job.stat.mtime_ns);
      auto put = co_await remote_.put(part, std::move(p));
      if (put) {
        link_.went_through();
        item.time_kept = put->time_kept;
        break;
      }
      if (answered_status(put.error()) == 403 || answered_status(put.error()) == 501) {
        // The camera roll: pictures by their own names only.
        folder.renames = false;
        co_return Error::of_kind(ErrorKind::Unsupported);
      }
      if (!is_link_failure(put.error())) co_return std::move(put).error();
      if (attempt == 0) since = std::chrono::steady_clock::now();
      if (!co_await link_.again(since, attempt)) co_return std::move(put).error();
      // What arrived before the link dropped stays: go on from there.
      auto look = [&]() { return remote_.stat(part); };
      auto there = co_await with_link(look);
      offset = there && there->size <= job.stat.size ? there->size : 0;
    }
    auto move = [&]() { return remote_.move(part, job.target); };
    auto moved = co_await with_link(move);
    if (moved) co_return ok();
    if (auto status = answered_status(moved.error());
        status == 403 || status == 405 || status == 501) {
      (void)co_await remote_.remove(part);
      folder.renames = false;
      co_return Error::of_kind(ErrorKind::Unsupported);
    }
    // A move whose answer the dropped link lost may have happened.
    if (moved.error().kind() == ErrorKind::NotFound) {
      auto look = [&]() { return remote_.stat(job.target); };
      auto there = co_await with_link(look);
      if (there && there->size == job.stat.size) co_return ok();
    }
    co_return std::move(moved).error();
  }

  Remote& remote_;
  TransferOptions options_;
  TransferReport& report_;
  LinkWatch link_;
  std::vector<FileJob> jobs_;
  std::unordered_map<std::string, DeviceFolder> folders_;
};

std::string base_name(const fs::path& p) {
  auto clean = p.lexically_normal();
  auto name = clean.filename().string();
  if (name.empty()) name = clean.parent_path().filename().string();
  return name;
}

}  // namespace

Task<void> push(Remote& remote, const std::vector<std::filesystem::path>& sources,
                const std::string& dest, TransferOptions options, TransferReport& report) {
  auto start = std::chrono::steady_clock::now();
  Push job(remote, options, report);
  bool into = false;
  auto there = co_await remote.stat(dest);
  if (there) {
    into = there->is_dir;
  } else if (there.error().kind() != ErrorKind::NotFound) {
    report.problems.push_back(fmt::format("{}: {}", dest, error_text(there.error())));
    co_return;
  }
  if (sources.size() > 1 && !into) {
    report.problems.push_back(
        fmt::format("{} is not a folder on the device: several files go into a folder", dest));
    co_return;
  }
  for (const auto& source : sources) {
    auto st = co_await local_stat(source);
    if (!st || !st->exists) {
      report.problems.push_back(
          st ? fmt::format("{}: no such file or folder", to_display(source.string()))
             : error_text(st.error()));
      continue;
    }
    auto name = base_name(source);
    if (name.empty() || name == "." || name == "..") {
      report.problems.push_back(
          fmt::format("{}: give the folder by its name", to_display(source.string())));
      continue;
    }
    auto target = into ? join_path(dest, name) : dest;
    if (st->is_dir) {
      co_await job.add_tree(source, target);
    } else if (st->is_file) {
      job.add_file(source, *st, target);
    } else {
      report.problems.push_back(
          fmt::format("{}: not a file or a folder", to_display(source.string())));
    }
  }
  co_await job.run();
  report.elapsed = std::chrono::steady_clock::now() - start;
}

}  // namespace tarn::client
