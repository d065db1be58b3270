#include "faulty_fs.hpp"

#include <cerrno>

namespace tarn::dav::testing {

void FaultPlan::arm(int n, int err, bool sticky) {
  std::lock_guard g(mutex_);
  calls_ = 0;
  fail_at_ = n;
  err_ = err;
  sticky_ = sticky;
  fired_ = false;
  names_.clear();
}

int FaultPlan::calls() const {
  std::lock_guard g(mutex_);
  return calls_;
}

std::vector<std::string> FaultPlan::names() const {
  std::lock_guard g(mutex_);
  return names_;
}

bool FaultPlan::fired() const {
  std::lock_guard g(mutex_);
  return fired_;
}

std::optional<FsError> FaultPlan::next(std::string_view what) {
  std::lock_guard g(mutex_);
  ++calls_;
  names_.emplace_back(what);
  if (fail_at_ == 0 || calls_ < fail_at_ || (calls_ > fail_at_ && !sticky_)) return std::nullopt;
  fired_ = true;
  return FsError::from_errno(err_, std::string(what) + " (injected)");
}

namespace {

class FaultyFile final : public File {
 public:
  FaultyFile(std::unique_ptr<File> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  Task<FsResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (auto e = plan_->next("file.read")) co_return std::move(*e);
    co_return co_await inner_->read(buf);
  }
  Task<FsResult<void>> write(std::span<const std::uint8_t> data) override {
    if (auto e = plan_->next("file.write")) co_return std::move(*e);
    co_return co_await inner_->write(data);
  }
  Task<FsResult<void>> seek(std::uint64_t offset) override {
    if (auto e = plan_->next("file.seek")) co_return std::move(*e);
    co_return co_await inner_->seek(offset);
  }
  Task<FsResult<Metadata>> metadata() override {
    if (auto e = plan_->next("file.metadata")) co_return std::move(*e);
    co_return co_await inner_->metadata();
  }
  Task<FsResult<void>> commit() override {
    if (auto e = plan_->next("file.commit")) co_return std::move(*e);
    co_return co_await inner_->commit();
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
    if (auto e = plan_->next("dir.next")) co_return std::move(*e);
    co_return co_await inner_->next();
  }

 private:
  std::unique_ptr<DirStream> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace

Task<FsResult<std::unique_ptr<File>>> FaultyFs::open(const DavPath& path, const OpenOptions& options) {
  if (auto e = plan_->next("open")) co_return std::move(*e);
  auto f = co_await inner_->open(path, options);
  if (!f) co_return std::move(f).error();
  co_return std::unique_ptr<File>(std::make_unique<FaultyFile>(std::move(*f), plan_));
}

Task<FsResult<std::unique_ptr<DirStream>>> FaultyFs::read_dir(const DavPath& path,
                                                              const ListOptions& options) {
  if (auto e = plan_->next("read_dir")) co_return std::move(*e);
  auto d = co_await inner_->read_dir(path, options);
  if (!d) co_return std::move(d).error();
  co_return std::unique_ptr<DirStream>(std::make_unique<FaultyDir>(std::move(*d), plan_));
}

Task<FsResult<Metadata>> FaultyFs::metadata(const DavPath& path) {
  if (auto e = plan_->next("metadata")) co_return std::move(*e);
  co_return co_await inner_->metadata(path);
}

Task<FsResult<ReadTarget>> FaultyFs::open_read(const DavPath& path) {
  if (auto e = plan_->next("open_read")) co_return std::move(*e);
  auto t = co_await inner_->open_read(path);
  if (!t) co_return std::move(t).error();
  if (t->file) t->file = std::make_unique<FaultyFile>(std::move(t->file), plan_);
  co_return std::move(*t);
}

Task<FsResult<Metadata>> FaultyFs::symlink_metadata(const DavPath& path) {
  if (auto e = plan_->next("symlink_metadata")) co_return std::move(*e);
  co_return co_await inner_->symlink_metadata(path);
}

Task<FsResult<void>> FaultyFs::create_dir(const DavPath& path) {
  if (auto e = plan_->next("create_dir")) co_return std::move(*e);
  co_return co_await inner_->create_dir(path);
}

Task<FsResult<void>> FaultyFs::remove_dir(const DavPath& path) {
  if (auto e = plan_->next("remove_dir")) co_return std::move(*e);
  co_return co_await inner_->remove_dir(path);
}

Task<FsResult<void>> FaultyFs::remove_file(const DavPath& path) {
  if (auto e = plan_->next("remove_file")) co_return std::move(*e);
  co_return co_await inner_->remove_file(path);
}

Task<FsResult<void>> FaultyFs::rename(const DavPath& from, const DavPath& to) {
  if (!rename_) co_return FsErrc::NotImplemented;
  if (auto e = plan_->next("rename")) co_return std::move(*e);
  co_return co_await inner_->rename(from, to);
}

Task<FsResult<void>> FaultyFs::copy(const DavPath& from, const DavPath& to) {
  if (auto e = plan_->next("copy")) co_return std::move(*e);
  co_return co_await inner_->copy(from, to);
}

Task<FsResult<void>> FaultyFs::set_accessed(const DavPath& path, SystemTime time) {
  if (auto e = plan_->next("set_accessed")) co_return std::move(*e);
  co_return co_await inner_->set_accessed(path, time);
}

Task<FsResult<void>> FaultyFs::set_modified(const DavPath& path, SystemTime time) {
  if (auto e = plan_->next("set_modified")) co_return std::move(*e);
  co_return co_await inner_->set_modified(path, time);
}

Task<bool> FaultyFs::have_props(const DavPath& path) {
  // A failure to look is an answer of "none kept".
  if (plan_->next("have_props")) co_return false;
  co_return co_await inner_->have_props(path);
}

Task<FsResult<std::vector<DavProp>>> FaultyFs::get_props(const DavPath& path, bool with_values) {
  if (auto e = plan_->next("get_props")) co_return std::move(*e);
  co_return co_await inner_->get_props(path, with_values);
}

Task<FsResult<std::string>> FaultyFs::get_prop(const DavPath& path, const PropName& name) {
  if (auto e = plan_->next("get_prop")) co_return std::move(*e);
  co_return co_await inner_->get_prop(path, name);
}

Task<FsResult<void>> FaultyFs::patch_props(const DavPath& path, std::vector<PropChange> changes) {
  if (auto e = plan_->next("patch_props")) co_return std::move(*e);
  co_return co_await inner_->patch_props(path, std::move(changes));
}

Task<FsResult<Quota>> FaultyFs::quota(const DavPath& path) {
  if (auto e = plan_->next("quota")) co_return std::move(*e);
  co_return co_await inner_->quota(path);
}

}  // namespace tarn::dav::testing
