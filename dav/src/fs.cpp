#include "tarn/dav/fs.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace tarn::dav {

std::string_view errc_name(FsErrc code) {
  switch (code) {
    case FsErrc::Forbidden: return "forbidden";
    case FsErrc::NotFound: return "not found";
    case FsErrc::Exists: return "already exists";
    case FsErrc::Conflict: return "conflict";
    case FsErrc::TooLarge: return "too large";
    case FsErrc::Failed: return "failed";
    case FsErrc::NotImplemented: return "not implemented";
    case FsErrc::InsufficientStorage: return "insufficient storage";
  }
  // Reached when code holds a value outside the enumerators. The switch has no default, so a
  // compiler can warn when a new enumerator lacks a case.
  return "failed";
}

// Maps err twice: to a coarse code, then for some values to a plain reason. EROFS and EACCES both
// become Forbidden but keep different reasons, while ENOENT gets a code and no reason.
FsError FsError::from_errno(int err, std::string_view what) {
  FsErrc code;
  switch (err) {
    case ENOENT: code = FsErrc::NotFound; break;
    case EACCES:
    case EPERM:
    case EROFS:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL: code = FsErrc::Forbidden; break;
    case EEXIST: code = FsErrc::Exists; break;
    case ENOTDIR:
    case ENOTEMPTY:
    case EISDIR: code = FsErrc::Conflict; break;
    case EFBIG:
    case E2BIG:
    case ERANGE: code = FsErrc::TooLarge; break;
    case ENOSPC:
    case EDQUOT: code = FsErrc::InsufficientStorage; break;
    // EOPNOTSUPP gets a label of its own just where its value differs: on Linux the two are equal,
    // and a duplicate case label does not compile.
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case EXDEV:
    case ENOSYS: code = FsErrc::NotImplemented; break;
    default: code = FsErrc::Failed; break;
  }
  FsError e(code, fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
  switch (err) {
    case ENAMETOOLONG: e.reason_ = "the name is too long for the file system"; break;
    case EROFS: e.reason_ = "the file system is read-only"; break;
    case EACCES:
    case EPERM: e.reason_ = "the device does not allow it"; break;
    case ELOOP: e.reason_ = "too many symbolic links on the way"; break;
    case ENOTDIR: e.reason_ = "a part of the path is a file, not a folder"; break;
    case ENOTEMPTY: e.reason_ = "the folder is not empty"; break;
    case EFBIG: e.reason_ = "the file is too large for the file system"; break;
    case ENOSPC: e.reason_ = "no space left on the device"; break;
    case EDQUOT: e.reason_ = "the disk quota is exhausted"; break;
    default: break;
  }
  return e;
}

std::string FsError::to_string() const {
  if (detail_.empty()) return std::string(errc_name(code_));
  return fmt::format("{}: {}", errc_name(code_), detail_);
}

// A tag from the file system wins and is quoted here, so meta.etag has to come without quotes.
// Otherwise the modification time in nanoseconds and the length are joined in hex: one second
// after the epoch and 16 bytes give "3b9aca00-10".
std::string etag_of(const Metadata& meta) {
  if (meta.etag) return "\"" + *meta.etag + "\"";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(meta.modified.time_since_epoch());
  return fmt::format("\"{:x}-{:x}\"", static_cast<std::uint64_t>(ns.count()), meta.length);
}

namespace {
class VectorDirStream final : public DirStream {
 public:
  explicit VectorDirStream(std::vector<DirEntry> entries) : entries_(std::move(entries)) {}
  Task<FsResult<std::optional<DirEntry>>> next() override {
    // An empty optional marks the end, as opposed to an error, and further calls keep returning
    // it.
    if (pos_ >= entries_.size()) co_return std::optional<DirEntry>();
    // The entry is moved out, so the stream can be walked once.
    co_return std::optional<DirEntry>(std::move(entries_[pos_++]));
  }

 private:
  std::vector<DirEntry> entries_;
  std::size_t pos_ = 0;
};
}  // namespace

std::unique_ptr<DirStream> vector_dir_stream(std::vector<DirEntry> entries) {
  return std::make_unique<VectorDirStream>(std::move(entries));
}

Task<FsResult<void>> File::write(std::span<const std::uint8_t>) {
  co_return FsErrc::NotImplemented;
}
Task<FsResult<void>> File::seek(std::uint64_t) { co_return FsErrc::NotImplemented; }
Task<FsResult<void>> File::commit() { co_return FsResult<void>(); }

// Looks at the metadata before opening, so a folder comes back with a null file and is not opened
// at all. Callers have to test meta.is_dir before using file.
Task<FsResult<ReadTarget>> FileSystem::open_read(const DavPath& path) {
  auto meta = co_await metadata(path);
  if (!meta) co_return std::move(meta).error();
  ReadTarget t{std::move(*meta), nullptr};
  if (t.meta.is_dir) co_return t;
  OpenOptions o;
  o.read = true;
  auto file = co_await open(path, o);
  if (!file) co_return std::move(file).error();
  t.file = std::move(*file);
  co_return t;
}

Task<FsResult<Metadata>> FileSystem::symlink_metadata(const DavPath& path) {
  co_return co_await metadata(path);
}
Task<FsResult<void>> FileSystem::create_dir(const DavPath&) { co_return FsErrc::NotImplemented; }
Task<FsResult<void>> FileSystem::remove_dir(const DavPath&) { co_return FsErrc::NotImplemented; }
Task<FsResult<void>> FileSystem::remove_file(const DavPath&) { co_return FsErrc::NotImplemented; }
Task<FsResult<void>> FileSystem::rename(const DavPath&, const DavPath&) {
  co_return FsErrc::NotImplemented;
}
Task<FsResult<void>> FileSystem::copy(const DavPath&, const DavPath&) {
  co_return FsErrc::NotImplemented;
}
Task<FsResult<void>> FileSystem::set_accessed(const DavPath&, SystemTime) {
  co_return FsErrc::NotImplemented;
}
Task<FsResult<void>> FileSystem::set_modified(const DavPath&, SystemTime) {
  co_return FsErrc::NotImplemented;
}
Task<bool> FileSystem::have_props(const DavPath&) { co_return false; }
Task<FsResult<std::vector<DavProp>>> FileSystem::get_props(const DavPath&, bool) {
  co_return FsErrc::NotImplemented;
}
Task<FsResult<std::string>> FileSystem::get_prop(const DavPath&, const PropName&) {
  co_return FsErrc::NotImplemented;
}
Task<FsResult<void>> FileSystem::patch_props(const DavPath&, std::vector<PropChange>) {
  co_return FsErrc::NotImplemented;
}
Task<FsResult<Quota>> FileSystem::quota(const DavPath&) { co_return FsErrc::NotImplemented; }
Task<FsResult<std::unique_ptr<StagedTree>>> FileSystem::stage_tree(const DavPath&) {
  co_return FsErrc::NotImplemented;
}

}  // namespace tarn::dav
