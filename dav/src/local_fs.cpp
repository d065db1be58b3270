#include "tarn/dav/local_fs.hpp"

#include "local_file.hpp"
#include "local_sys.hpp"

#include "tarn/base/log.hpp"
#include "tarn/base/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

namespace tarn::dav {

namespace {

// Only names macOS itself writes: ".hidden", say, is GNOME's list of
// hidden names and an ordinary file.
constexpr std::array<std::string_view, 13> kMacosMarkers = {
    ".DS_Store",
    ".localized",
    ".VolumeIcon.icns",
    ".TemporaryItems",
    ".Trashes",
    ".fseventsd",
    ".Spotlight-V100",
    ".metadata_never_index",
    ".metadata_never_index_unless_rootfs",
    ".metadata_direct_scope_only",
    ".ql_disablethumbnails",
    ".ql_disablecache",
    "Icon\r",
};

// A read is told the name does not exist, in line with listings that leave it out. A write is
// refused with a reason.
FsError hidden_error(bool write) {
  return write ? FsError::refused(FsErrc::Forbidden,
                                  "the Finder's own marker files (such as .DS_Store and ._ "
                                  "companions) are not stored on the device")
               : FsError(FsErrc::NotFound);
}

}  // namespace

// The "._" test is a prefix match, so "._photo.jpg" counts. The markers must match whole and in
// exact case, so ".DS_Store.txt" does not. read_dir also hands this function to the stream as its
// filter.
bool is_macos_probe_name(std::string_view name) {
  if (name.starts_with("._")) return true;
  for (auto m : kMacosMarkers) {
    if (name == m) return true;
  }
  return false;
}

// Every lambda handed to rt::blocking is named before the co_await: g++ 12
// destroys a capturing lambda temporary inside a co_await expression at the
// wrong address.

std::shared_ptr<MemoryBudget> process_transfer_budget() {
  static const auto budget = std::make_shared<MemoryBudget>(kTransferBudget);
  return budget;
}

LocalFs::LocalFs(std::string root, LocalFsOptions options)
    : root_(std::move(root)), options_(std::move(options)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (!options_.transfer_budget) options_.transfer_budget = process_transfer_budget();
}

bool LocalFs::hidden(const DavPath& path) const {
  if (options_.macos && is_macos_probe_name(path.name())) return true;
  // A staging name anywhere on the way: what a staged tree holds is no
  // client's to see before it takes its name.
  std::string_view rest(path.str());
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    auto seg = rest.substr(0, rest.find('/'));
    if (sys::is_temp_name(seg)) return true;
    rest.remove_prefix(seg.size());
  }
  return false;
}

// Makes blocking calls when names are matched without case, so it is called from inside the pool
// lambdas. With root "/srv" and a folder "docs" on disk, a request for "/Docs/new.txt" gives
// "/srv/docs/new.txt". A root of "/" becomes an empty base, or the result would start with two
// slashes.
std::string LocalFs::real(const DavPath& path) const {
  std::string base = root_ == "/" ? std::string() : root_;
  std::string exact = base + path.str();
  if (!options_.case_insensitive || path.is_root()) return exact;
  struct stat st;
  // The exact spelling wins if it exists. An error other than ENOENT also returns it, so that the
  // caller's own system call meets and reports the problem.
  if (::lstat(exact.c_str(), &st) == 0 || errno != ENOENT) return exact;
  // Walk down, matching each missing segment against its folder's names.
  std::string cur = base;
  for (auto seg : path.segments()) {
    std::string next = cur + "/" + std::string(seg);
    // A segment that matches nothing keeps the client's spelling, which is what lets a new file or
    // folder be created under the name asked for. If several entries differ only in case, the
    // first one readdir returns is taken.
    if (::lstat(next.c_str(), &st) != 0) {
      if (DIR* d = ::opendir(cur.empty() ? "/" : cur.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
          if (ascii_iequals(e->d_name, seg)) {
            next = cur + "/" + e->d_name;
            break;
          }
        }
        ::closedir(d);
      }
    }
    cur = std::move(next);
  }
  return cur;
}

Task<FsResult<std::unique_ptr<File>>> LocalFs::open(const DavPath& path, const OpenOptions& o) {
  bool writes = o.write || o.append || o.truncate || o.create || o.create_new;
  if (hidden(path)) co_return hidden_error(writes);
  auto work = [this, path, o, writes]() -> FsResult<std::unique_ptr<File>> {
    std::string target = real(path);
    int mode = file_mode();
    if (o.staged) {
      struct stat st;
      if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return FsError(FsErrc::Conflict, target + " is a directory");
        if (o.create_new) return FsErrc::Exists;
      } else if (errno != ENOENT) {
        return FsError::from_errno(errno, "stat(" + target + ")");
      } else if (!o.create && !o.create_new) {
        return FsErrc::NotFound;
      }
      TARN_TRY(auto staged, sys::create_staged(root_, target, mode));
      auto meta = sys::stat_fd(staged.fd);
      auto file = std::make_unique<LocalFile>(staged.fd, meta ? *meta : Metadata{}, true,
                                              options_.transfer_budget);
      file->stage(std::move(staged.path), std::move(target), root_, std::move(staged.note));
      return std::unique_ptr<File>(std::move(file));
    }
    int flags = O_CLOEXEC;
    if (o.read && writes) {
      flags |= O_RDWR;
    } else if (writes) {
      flags |= O_WRONLY;
    } else {
      flags |= O_RDONLY;
    }
    if (o.truncate) flags |= O_TRUNC;
    if (o.append) flags |= O_APPEND;
    // A file made here gets its folder's owner and this file system's
    // mode, so it must be known whether this open made it: an existing
    // file is opened as it is, a missing one made exclusively.
    int fd = -1;
    bool made = false;
    for (int tries = 0; tries < 4; ++tries) {
      if (!o.create_new) {
        fd = ::open(target.c_str(), flags, 0);
        if (fd >= 0 || errno != ENOENT || !o.create) break;
      }
      fd = ::open(target.c_str(), flags | O_CREAT | O_EXCL, mode);
      if (fd >= 0) {
        made = true;
        break;
      }
      if (o.create_new || errno != EEXIST) break;
    }
    if (fd < 0) return FsError::from_errno(errno, "open(" + target + ")");
    if (made) {
      ::fchmod(fd, static_cast<mode_t>(mode));
      struct stat folder;
      if (sys::stat_parent(target, folder)) sys::own_like(fd, folder);
    }
    auto meta = sys::stat_fd(fd);
    if (!meta) {
      ::close(fd);
      return std::move(meta).error();
    }
    if (writes && meta->is_dir) {
      ::close(fd);
      return FsError(FsErrc::Conflict, target + " is a directory");
    }
    auto file = std::make_unique<LocalFile>(fd, *meta, writes, options_.transfer_budget);
    if (!writes && !meta->is_dir && meta->length <= LocalFile::kPrefetchLimit) {
      std::string content(meta->length, '\0');
      std::size_t got = 0;
      while (got < content.size()) {
        ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FsError::from_errno(errno, "read(" + target + ")");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      // A file that grew since fstat is read the slow way instead.
      if (got == content.size()) {
        char extra;
        ssize_t more = ::read(fd, &extra, 1);
        if (more == 0) file->hold(std::move(content));
      }
    }
    return std::unique_ptr<File>(std::move(file));
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

Task<FsResult<std::unique_ptr<DirStream>>> LocalFs::read_dir(const DavPath& path,
                                                             const ListOptions& options) {
  if (hidden(path)) co_return FsErrc::NotFound;
  bool macos = options_.macos;
  bool props = options.props && co_await have_props(path);
  auto work = [this, path, macos, props]() -> FsResult<std::unique_ptr<DirStream>> {
    std::string target = real(path);
    DIR* d = ::opendir(target.c_str());
    if (!d) return FsError::from_errno(errno, "opendir(" + target + ")");
    std::function<bool(std::string_view)> skip;
    if (macos) skip = is_macos_probe_name;
    std::optional<std::string> props_of;
    if (props) props_of = target;
    return std::unique_ptr<DirStream>(
        std::make_unique<LocalDirStream>(d, std::move(skip), std::move(props_of)));
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

Task<FsResult<Metadata>> LocalFs::metadata(const DavPath& path) {
  if (hidden(path)) co_return FsErrc::NotFound;
  auto work = [this, path] { return sys::stat_path(real(path), true); };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

// Open and metadata together cost one trip to the pool. For a folder `file` stays null, and the
// descriptor opened for it closes when the local `file` goes.
Task<FsResult<ReadTarget>> LocalFs::open_read(const DavPath& path) {
  OpenOptions o;
  o.read = true;
  auto file = co_await open(path, o);
  if (!file) co_return std::move(file).error();
  auto meta = co_await (*file)->metadata();  // known since open: no second trip
  if (!meta) co_return std::move(meta).error();
  ReadTarget t{std::move(*meta), nullptr};
  if (!t.meta.is_dir) t.file = std::move(*file);
  co_return t;
}

Task<FsResult<Metadata>> LocalFs::symlink_metadata(const DavPath& path) {
  if (hidden(path)) co_return FsErrc::NotFound;
  auto work = [this, path] { return sys::stat_path(real(path), false); };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

Task<FsResult<void>> LocalFs::create_dir(const DavPath& path) {
  if (hidden(path)) co_return hidden_error(true);
  auto work = [this, path]() -> FsResult<void> {
    auto target = real(path);
    if (::mkdir(target.c_str(), static_cast<mode_t>(dir_mode())) != 0) {
      // Saved first, because building the message allocates and may change errno. ENOENT from
      // mkdir means the parent is missing, which WebDAV reports as a conflict and not as not
      // found.
      int err = errno;
      if (err == ENOENT) return FsError(FsErrc::Conflict, "mkdir(" + target + "): no parent");
      return FsError::from_errno(err, "mkdir(" + target + ")");
    }
    made_dir(target);
    return {};
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

// Removes a folder that looks empty to clients. Any visible entry makes the final rmdir fail, and
// that error is returned.
Task<FsResult<void>> LocalFs::remove_dir(const DavPath& path) {
  if (hidden(path)) co_return hidden_error(true);
  bool macos = options_.macos;
  auto work = [this, path, macos]() -> FsResult<void> {
    auto target = real(path);
    // Leftovers no client can see would keep the folder from going.
    if (DIR* d = ::opendir(target.c_str())) {
      // Names are gathered before anything is removed, so the folder does not change while readdir
      // walks it.
      std::vector<std::string> junk;
      while (struct dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (sys::is_temp_name(n) || (macos && is_macos_probe_name(n))) junk.emplace_back(n);
      }
      ::closedir(d);
      for (const auto& n : junk) {
        std::string p = target + "/" + n;
        // Some markers, such as ".Trashes", are folders, for which Linux answers unlink with
        // EISDIR. rmdir takes them only when empty; otherwise the rmdir of the target below fails
        // and reports it.
        if (::unlink(p.c_str()) != 0 && errno == EISDIR) ::rmdir(p.c_str());
      }
    }
    if (::rmdir(target.c_str()) != 0) return FsError::from_errno(errno, "rmdir(" + target + ")");
    return {};
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

// A symlink is removed itself; what it points to stays.
Task<FsResult<void>> LocalFs::remove_file(const DavPath& path) {
  if (hidden(path)) co_return hidden_error(true);
  auto work = [this, path]() -> FsResult<void> {
    auto target = real(path);
    if (::unlink(target.c_str()) != 0) return FsError::from_errno(errno, "unlink(" + target + ")");
    return {};
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

// rename(2) moves a whole folder in one step and replaces an existing file at the destination.
// Between two mounted file systems it fails with EXDEV, which is returned; there is no fallback to
// copying.
Task<FsResult<void>> LocalFs::rename(const DavPath& from, const DavPath& to) {
  if (hidden(from) || hidden(to)) co_return hidden_error(true);
  auto work = [this, from, to]() -> FsResult<void> {
    auto a = real(from);
    auto b = real(to);
    if (::rename(a.c_str(), b.c_str()) != 0) {
      return FsError::from_errno(errno, "rename(" + a + ", " + b + ")");
    }
    return {};
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

// Copies one resource. For a folder that means the folder and its dead properties, without its
// children. stat follows links, so copying a symlink copies what it points to.
Task<FsResult<void>> LocalFs::copy(const DavPath& from, const DavPath& to) {
  if (hidden(from)) co_return hidden_error(false);
  if (hidden(to)) co_return hidden_error(true);
  auto work = [this, from, to]() -> FsResult<void> {
    auto a = real(from);
    auto b = real(to);
    struct stat st;
    if (::stat(a.c_str(), &st) != 0) return FsError::from_errno(errno, "stat(" + a + ")");
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(b.c_str(), static_cast<mode_t>(dir_mode())) != 0) {
        return FsError::from_errno(errno, "mkdir(" + b + ")");
      }
      made_dir(b);
      return sys::copy_props(a, b);
    }
    int in = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return FsError::from_errno(errno, "open(" + a + ")");
    // A copy is a new file: this file system's modes, executable if the
    // original was.
    int mode = (st.st_mode & S_IXUSR) ? dir_mode() : file_mode();
    // The copy is staged like an upload: a failure halfway leaves whatever was at the destination
    // untouched.
    auto out = sys::create_staged(root_, b, mode);
    if (!out) {
      ::close(in);
      return std::move(out).error();
    }
    auto copied = sys::copy_data(in, out->fd);
    ::close(in);
    ::close(out->fd);
    // Properties go on before the rename, so the new name never appears without them. Each step
    // runs only if the ones before it succeeded.
    if (copied) copied = sys::copy_props(a, out->path);
    if (copied && ::rename(out->path.c_str(), b.c_str()) != 0) {
      copied = FsError::from_errno(errno, "rename(" + b + ")");
    }
    // On failure the temporary file is removed; on success the rename has already taken it away.
    // The note is dropped last in both cases, once there is nothing left for it to refer to.
    if (!copied) ::unlink(out->path.c_str());
    sys::forget_staged(root_, out->note);
    return copied;
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

namespace {
// The time as the system takes it, or nothing when time_t cannot hold it.
// Split into seconds and the rest before any conversion, so that no
// intermediate count of nanoseconds can overflow (the clock may count
// coarser ticks over a longer range than 64 bits of nanoseconds cover).
std::optional<struct timespec> to_timespec(SystemTime t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Toward zero first: the whole seconds then fit the clock's ticks again
  // (one second below them, as floor gives near the clock's start, may not).
  auto s = duration_cast<seconds>(since);
  auto rest = duration_cast<nanoseconds>(since - duration_cast<SystemTime::duration>(s));
  if (rest.count() < 0) {
    s -= seconds(1);
    rest += seconds(1);
  }
  if (s.count() < std::numeric_limits<time_t>::min() ||
      s.count() > std::numeric_limits<time_t>::max()) {
    return std::nullopt;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(s.count());
  ts.tv_nsec = static_cast<long>(rest.count());
  return ts;
}

FsError time_out_of_range() {
  return FsError::refused(FsErrc::Forbidden, "the time is outside what the system can store");
}
}  // namespace

namespace {

// A tree built in a staging folder beside its final place; its own LocalFs
// serves the folder as its root.
class LocalStagedTree final : public StagedTree {
 public:
  LocalStagedTree(std::string root, sys::Staged staged, std::string final_path,
                  LocalFsOptions options)
      : fs_(staged.path, options),
        root_(std::move(root)),
        path_(std::move(staged.path)),
        note_(std::move(staged.note)),
        final_(std::move(final_path)) {}
  ~LocalStagedTree() override {
    if (!settled_) drop();
  }

  FileSystem& fs() override { return fs_; }

  Task<FsResult<void>> commit() override {
    auto work = [this] { return sys::replace_with_staged(root_, path_, note_, final_); };
    auto done = co_await rt::blocking(std::move(work));
    if (done) settled_ = true;
    co_return done;
  }

  Task<void> discard() override {
    auto work = [this] { drop(); };
    co_await rt::blocking(std::move(work));
  }

 private:
  void drop() {
    sys::remove_tree(path_);
    sys::forget_staged(root_, note_);
    settled_ = true;
  }

  LocalFs fs_;
  std::string root_;
  std::string path_;
  std::string note_;
  std::string final_;
  bool settled_ = false;
};

}  // namespace

Task<FsResult<std::unique_ptr<StagedTree>>> LocalFs::stage_tree(const DavPath& path) {
  if (path.is_root()) co_return FsErrc::Forbidden;
  if (hidden(path)) co_return hidden_error(true);
  auto work = [this, path]() -> FsResult<std::unique_ptr<StagedTree>> {
    auto target = real(path);
    auto staged = sys::create_staged_dir(root_, target, dir_mode());
    if (!staged) {
      if (staged.error().code() == FsErrc::NotFound)
        return FsError(FsErrc::Conflict, target + ": no parent");
      return std::move(staged).error();
    }
    return std::unique_ptr<StagedTree>(
        std::make_unique<LocalStagedTree>(root_, std::move(*staged), std::move(target), options_));
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

// Finishes a folder just made by create_dir or copy: mkdir's mode is cut down by the umask, so it
// is set again, and the owner is taken from the parent folder. It returns nothing, so a failure
// here does not fail the operation.
void LocalFs::made_dir(const std::string& target) const {
  ::chmod(target.c_str(), static_cast<mode_t>(dir_mode()));
  struct stat folder;
  if (sys::stat_parent(target, folder)) sys::own_like(target, folder);
}

// Returns how many were removed, and logs only when there were some.
std::size_t remove_interrupted_uploads(const std::string& root) {
  auto removed = sys::remove_stale_staged(root);
  if (removed > 0) {
    TARN_INFO("tarn_dav::local_fs", "removed {} unfinished upload{} in {}", removed,
              removed == 1 ? "" : "s", root);
  }
  return removed;
}

Task<FsResult<void>> LocalFs::set_accessed(const DavPath& path, SystemTime time) {
  if (hidden(path)) co_return hidden_error(true);
  auto when = to_timespec(time);
  if (!when) co_return time_out_of_range();
  auto work = [this, path, when]() -> FsResult<void> {
    struct timespec ts[2] = {*when, {0, UTIME_OMIT}};
    auto target = real(path);
    if (::utimensat(AT_FDCWD, target.c_str(), ts, 0) != 0) {
      return FsError::from_errno(errno, "utimensat(" + target + ")");
    }
    return {};
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

Task<FsResult<void>> LocalFs::set_modified(const DavPath& path, SystemTime time) {
  if (hidden(path)) co_return hidden_error(true);
  auto when = to_timespec(time);
  if (!when) co_return time_out_of_range();
  auto work = [this, path, when]() -> FsResult<void> {
    struct timespec ts[2] = {{0, UTIME_OMIT}, *when};
    auto target = real(path);
    if (::utimensat(AT_FDCWD, target.c_str(), ts, 0) != 0) {
      return FsError::from_errno(errno, "utimensat(" + target + ")");
    }
    return {};
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

// The cached value is 0 while unknown, 1 for supported and 2 for not. The root is probed once and
// answers for the whole tree, hence the unused path. Relaxed order is enough because no other data
// depends on the value; calls that overlap at the start may each probe.
Task<bool> LocalFs::have_props(const DavPath&) {
  int known = xattr_support_.load(std::memory_order_relaxed);
  if (known == 0) {
    auto work = [this] { return sys::xattrs_supported(root_); };
    bool ok = co_await rt::blocking(std::move(work));
    known = ok ? 1 : 2;
    xattr_support_.store(known, std::memory_order_relaxed);
  }
  co_return known == 1;
}

Task<FsResult<std::vector<DavProp>>> LocalFs::get_props(const DavPath& path, bool with_values) {
  if (hidden(path)) co_return FsErrc::NotFound;
  // Without extended attributes a file simply has no dead properties: the list is empty, a single
  // property is not found, and only a change is refused.
  if (!co_await have_props(path)) co_return std::vector<DavProp>{};
  auto work = [this, path, with_values] { return sys::read_props(real(path), with_values); };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

Task<FsResult<std::string>> LocalFs::get_prop(const DavPath& path, const PropName& name) {
  if (hidden(path)) co_return FsErrc::NotFound;
  if (!co_await have_props(path)) co_return FsErrc::NotFound;
  auto work = [this, path, name] { return sys::read_prop(real(path), name); };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

Task<FsResult<void>> LocalFs::patch_props(const DavPath& path, std::vector<PropChange> changes) {
  if (hidden(path)) co_return hidden_error(true);
  if (!co_await have_props(path)) co_return FsErrc::Forbidden;
  auto work = [this, path, changes = std::move(changes)] {
    return sys::write_props(real(path), changes);
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

// The figures are those of the whole file system that holds the root, whatever the path.
Task<FsResult<Quota>> LocalFs::quota(const DavPath&) {
  auto work = [this]() -> FsResult<Quota> {
    struct statvfs v;
    if (::statvfs(root_.c_str(), &v) != 0) return FsError::from_errno(errno, "statvfs");
    Quota q;
    // Used counts every block not free, while available counts only what ordinary users may take,
    // so the two can add up to less than the total. With 1000 blocks of 4096 bytes, 300 free and
    // 250 available, used is 2867200 and available 1024000. The casts come before the
    // multiplication so that it is done in 64 bits.
    q.used = static_cast<std::uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize;
    q.available = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    return q;
  };
  auto done = co_await rt::blocking(std::move(work));
  co_return done;
}

}  // namespace tarn::dav
