#include "faulty_fs.hpp"

#include <cerrno>

namespace tarn::dav::testing {

void FaultPlan::arm(int n, int err, bool sticky) {
  // Stored before the counter is armed, so a call that hits the new fault finds its error already
  // in place.
  err_ = err;
  NthCall::arm(n, sticky);
}

std::optional<FsError> FaultPlan::next(std::string_view what) {
  // Asking the counter also takes a number, so this must run exactly once for each call.
  if (!NthCall::next(what)) return std::nullopt;
  // An armed EIO on "open" becomes an error made from EIO with the text "open (injected)", which
  // tells it from a real one.
  return FsError::from_errno(err_, std::string(what) + " (injected)");
}

namespace {

// Counts the call named `what` and fails it when the plan says so;
// otherwise awaits `call`, which makes the wrapped one. `call` is made only
// then, so a failing call does not reach the wrapped file system. Its
// captures live in this coroutine's frame: the arguments taken by value
// must be captured by value.
template <class Call>
auto guarded(FaultPlan& plan, std::string_view what, Call call) -> decltype(call()) {
  // The error converts to the failed result of whatever type the wrapped call returns;
  // decltype(call()) names that type without running the call.
  if (auto e = plan.next(what)) co_return std::move(*e);
  co_return co_await call();
}

class FaultyFile final : public File {
 public:
  FaultyFile(std::unique_ptr<File> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  Task<FsResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    // Only the span is copied into the capture; the bytes stay the caller's and must live until
    // the task is done.
    return guarded(*plan_, "file.read", [this, buf] { return inner_->read(buf); });
  }
  Task<FsResult<void>> write(std::span<const std::uint8_t> data) override {
    return guarded(*plan_, "file.write", [this, data] { return inner_->write(data); });
  }
  Task<FsResult<void>> seek(std::uint64_t offset) override {
    return guarded(*plan_, "file.seek", [this, offset] { return inner_->seek(offset); });
  }
  Task<FsResult<Metadata>> metadata() override {
    return guarded(*plan_, "file.metadata", [this] { return inner_->metadata(); });
  }
  Task<FsResult<void>> commit() override {
    return guarded(*plan_, "file.commit", [this] { return inner_->commit(); });
  }

 private:
  std::unique_ptr<File> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

class FaultyDir final : public DirStream {
 public:
  FaultyDir(std::unique_ptr<DirStream> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}
  Task<FsResult<std::optional<DirEntry>>> next() override {
    // Each step takes a number of its own, so a listing can break off after some entries were
    // already delivered.
    return guarded(*plan_, "dir.next", [this] { return inner_->next(); });
  }

 private:
  std::unique_ptr<DirStream> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

// Every call of the interface is counted, so each is named here; those
// that hand out files and listings wrap them too.
class FaultyFs final : public FileSystem {
 public:
  FaultyFs(std::shared_ptr<FileSystem> inner, std::shared_ptr<FaultPlan> plan, bool rename)
      : inner_(std::move(inner)), plan_(std::move(plan)), rename_(rename) {}

  Task<FsResult<std::unique_ptr<File>>> open(const DavPath& path,
                                             const OpenOptions& options) override {
    if (auto e = plan_->next("open")) co_return std::move(*e);
    auto f = co_await inner_->open(path, options);
    if (!f) co_return std::move(f).error();
    co_return std::unique_ptr<File>(std::make_unique<FaultyFile>(std::move(*f), plan_));
  }
  Task<FsResult<std::unique_ptr<DirStream>>> read_dir(const DavPath& path,
                                                      const ListOptions& options) override {
    if (auto e = plan_->next("read_dir")) co_return std::move(*e);
    auto d = co_await inner_->read_dir(path, options);
    if (!d) co_return std::move(d).error();
    co_return std::unique_ptr<DirStream>(std::make_unique<FaultyDir>(std::move(*d), plan_));
  }
  Task<FsResult<ReadTarget>> open_read(const DavPath& path) override {
    if (auto e = plan_->next("open_read")) co_return std::move(*e);
    auto t = co_await inner_->open_read(path);
    if (!t) co_return std::move(t).error();
    if (t->file) t->file = std::make_unique<FaultyFile>(std::move(t->file), plan_);
    co_return std::move(*t);
  }
  Task<FsResult<void>> rename(const DavPath& from, const DavPath& to) override {
    if (!rename_) return no_rename();
    return guarded(*plan_, "rename", [this, &from, &to] { return inner_->rename(from, to); });
  }
  Task<bool> have_props(const DavPath& path) override {
    // A failure to look is an answer of "none kept".
    if (plan_->next("have_props")) co_return false;
    co_return co_await inner_->have_props(path);
  }

  Task<FsResult<Metadata>> metadata(const DavPath& path) override {
    return guarded(*plan_, "metadata", [this, &path] { return inner_->metadata(path); });
  }
  Task<FsResult<Metadata>> symlink_metadata(const DavPath& path) override {
    return guarded(*plan_, "symlink_metadata",
                   [this, &path] { return inner_->symlink_metadata(path); });
  }
  Task<FsResult<void>> create_dir(const DavPath& path) override {
    return guarded(*plan_, "create_dir", [this, &path] { return inner_->create_dir(path); });
  }
  Task<FsResult<void>> remove_dir(const DavPath& path) override {
    return guarded(*plan_, "remove_dir", [this, &path] { return inner_->remove_dir(path); });
  }
  Task<FsResult<void>> remove_file(const DavPath& path) override {
    return guarded(*plan_, "remove_file", [this, &path] { return inner_->remove_file(path); });
  }
  Task<FsResult<void>> copy(const DavPath& from, const DavPath& to) override {
    return guarded(*plan_, "copy", [this, &from, &to] { return inner_->copy(from, to); });
  }
  Task<FsResult<void>> set_accessed(const DavPath& path, SystemTime time) override {
    return guarded(*plan_, "set_accessed",
                   [this, &path, time] { return inner_->set_accessed(path, time); });
  }
  Task<FsResult<void>> set_modified(const DavPath& path, SystemTime time) override {
    return guarded(*plan_, "set_modified",
                   [this, &path, time] { return inner_->set_modified(path, time); });
  }
  Task<FsResult<std::vector<DavProp>>> get_props(const DavPath& path, bool with_values) override {
    return guarded(*plan_, "get_props",
                   [this, &path, with_values] { return inner_->get_props(path, with_values); });
  }
  Task<FsResult<std::string>> get_prop(const DavPath& path, const PropName& name) override {
    return guarded(*plan_, "get_prop",
                   [this, &path, &name] { return inner_->get_prop(path, name); });
  }
  Task<FsResult<void>> patch_props(const DavPath& path, std::vector<PropChange> changes) override {
    return guarded(*plan_, "patch_props", [this, &path, changes = std::move(changes)]() mutable {
      return inner_->patch_props(path, std::move(changes));
    });
  }
  Task<FsResult<Quota>> quota(const DavPath& path) override {
    return guarded(*plan_, "quota", [this, &path] { return inner_->quota(path); });
  }
  Task<FsResult<std::unique_ptr<StagedTree>>> stage_tree(const DavPath& path) override;

 private:
  // A separate coroutine, since rename() is a plain function and needs a task to return.
  static Task<FsResult<void>> no_rename() { co_return FsErrc::NotImplemented; }

  std::shared_ptr<FileSystem> inner_;
  std::shared_ptr<FaultPlan> plan_;
  bool rename_;
};

// A staged tree whose file system fails by the same plan, and whose
// commit is one more call that may fail.
class FaultyTree final : public StagedTree {
 public:
  FaultyTree(std::unique_ptr<StagedTree> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)),
        plan_(plan),
        fs_(std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), &inner_->fs()),
            std::move(plan), true) {}
  FileSystem& fs() override { return fs_; }
  Task<FsResult<void>> commit() override {
    return guarded(*plan_, "tree.commit", [this] { return inner_->commit(); });
  }
  Task<void> discard() override { return inner_->discard(); }

 private:
  std::unique_ptr<StagedTree> inner_;
  std::shared_ptr<FaultPlan> plan_;
  FaultyFs fs_;
};

Task<FsResult<std::unique_ptr<StagedTree>>> FaultyFs::stage_tree(const DavPath& path) {
  if (auto e = plan_->next("stage_tree")) co_return std::move(*e);
  auto tree = co_await inner_->stage_tree(path);
  if (!tree) co_return std::move(tree).error();
  co_return std::unique_ptr<StagedTree>(std::make_unique<FaultyTree>(std::move(*tree), plan_));
}

}  // namespace

std::shared_ptr<FileSystem> faulty_fs(std::shared_ptr<FileSystem> inner,
                                      std::shared_ptr<FaultPlan> plan, bool rename) {
  // The caller keeps its own pointer to the plan, to arm it or read the count between requests.
  return std::make_shared<FaultyFs>(std::move(inner), std::move(plan), rename);
}

}  // namespace tarn::dav::testing
