#include "tarn/daemon/photofs.hpp"

#include "tarn/base/log.hpp"
#include "tarn/base/text.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

namespace tarn::daemon {

using dav::DavPath;
using dav::FsErrc;
using dav::FsError;
using dav::FsResult;

namespace {

constexpr std::string_view kPhotoPrefix = "IMG_";
constexpr std::string_view kFolderSuffix = "APPLE";

FsError refused_name() {
  return FsError::refused(FsErrc::Forbidden,
                          "the camera roll takes only pictures named IMG_ and a number, "
                          "such as IMG_0001.JPG");
}

FsError refused_move() {
  return FsError::refused(FsErrc::Forbidden,
                          "pictures are not moved or copied inside the camera roll: "
                          "a picture's number decides its folder");
}

dav::LocalFsOptions camera_roll_options() {
  return dav::LocalFsOptions{.public_modes = true, .case_insensitive = false, .macos = true};
}

// The names in the camera roll, in the system's order. An entry that
// cannot be read ends the listing with what was read before it.
Result<std::vector<std::string>> list_names(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return Error::io(ec);
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace

// Takes off one leading plus, so "+12" reads as 12. The 16-bit result caps numbers at 65535.
std::optional<std::uint16_t> parse_photo_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal<std::uint16_t>(text);
}

// True for a number followed by the suffix: "101APPLE" leaves "101". The name is trimmed for the
// test only; the caller's name stays as it was.
bool is_photo_folder(std::string_view name) {
  name = trim_unicode(name);
  if (!name.ends_with(kFolderSuffix)) return false;
  return parse_photo_number(name.substr(0, name.size() - kFolderSuffix.size())).has_value();
}

// Maps a flat path to the real one by its last component alone; parent folders in the path are
// ignored. Returns nullopt for the root, for a name without the prefix, and for one whose text
// between the prefix and the first dot is no number, as in IMG_E1234.JPG.
std::optional<DavPath> get_new_path(const DavPath& path) {
  std::string_view last = path.name();
  if (last.empty()) return std::nullopt;
  std::string_view trimmed = trim_unicode(last);
  if (!trimmed.starts_with(kPhotoPrefix)) return std::nullopt;
  std::string_view rest = trimmed.substr(kPhotoPrefix.size());
  // Without a dot find gives npos, and substr then takes the whole rest.
  auto n = parse_photo_number(rest.substr(0, rest.find('.')));
  if (!n) return std::nullopt;
  // Each subfolder covers a thousand numbers, starting at 100: IMG_0001.JPG gives
  // /100APPLE/IMG_0001.JPG, and number 1234 gives 100 + 1 = 101. The untrimmed name goes in, since
  // the file has to be found under its exact name.
  auto real = DavPath::from_url(fmt::format("/{}{}/{}", 100 + *n / 1000, kFolderSuffix, last));
  if (!real) return std::nullopt;
  return std::move(real).value();
}

PhotoFs::PhotoFs(std::string camera_roll) : local_(std::move(camera_roll), camera_roll_options()) {}

Task<FsResult<std::unique_ptr<dav::File>>> PhotoFs::open(const DavPath& path,
                                                         const dav::OpenOptions& options) {
  auto real = get_new_path(path);
  if (!real) {
    // A name of no picture: nothing to read, and nowhere to write it.
    if (options.write || options.create || options.create_new) co_return refused_name();
    co_return FsErrc::NotFound;
  }
  co_return co_await local_.open(*real, options);
}

// Lists the same merged content whatever path is asked for. An unreadable subfolder is logged and
// skipped; only a failure to open the camera roll itself fails the call.
Task<FsResult<std::unique_ptr<dav::DirStream>>> PhotoFs::read_dir(const DavPath&,
                                                                  const dav::ListOptions& options) {
  dav::ListOptions folder_options = options;
  // Properties are not offered here (have_props is false), so the subfolder listings need not look
  // for them.
  folder_options.props = false;
  auto list = [root = local_.root()] { return list_names(root); };
  auto names = co_await rt::blocking(std::move(list));
  if (!names) {
    co_return FsError(FsErrc::Failed, "failed to read directory: " + names.error().to_string());
  }
  auto failed = [this](const std::string& name, const FsError& error) {
    TARN_ERROR(kPhotoFsTarget, "failed to read directory '{}': {}",
               to_display(local_.root() + "/" + name), dav::errc_name(error.code()));
  };
  std::vector<dav::DirEntry> entries;
  for (const auto& name : *names) {
    // UTF-8 is checked first because the name is next trimmed as Unicode and turned into a path
    // from text.
    if (!is_valid_utf8(name) || !is_photo_folder(name)) continue;
    auto folder = DavPath::from_text("/" + name);
    if (!folder) continue;
    auto listing = co_await local_.read_dir(*folder, folder_options);
    if (!listing) {
      failed(name, listing.error());
      continue;
    }
    for (;;) {
      auto next = co_await (*listing)->next();
      if (!next) {
        failed(name, next.error());  // keeps what was read before
        break;
      }
      // A result holding no entry marks the end of the subfolder.
      if (!*next) break;
      entries.push_back(std::move(**next));
    }
  }
  co_return dav::vector_dir_stream(std::move(entries));
}

Task<FsResult<dav::Metadata>> PhotoFs::metadata(const DavPath& path) {
  // The root has to be caught first: it has no picture number, so get_new_path would make it not
  // found.
  if (path.is_root()) co_return co_await local_.metadata(path);
  auto real = get_new_path(path);
  if (!real) co_return FsErrc::NotFound;
  co_return co_await local_.metadata(*real);
}

Task<FsResult<dav::Metadata>> PhotoFs::symlink_metadata(const DavPath& path) {
  co_return co_await metadata(path);
}

Task<FsResult<dav::ReadTarget>> PhotoFs::open_read(const DavPath& path) {
  if (path.is_root()) co_return co_await local_.open_read(path);
  auto real = get_new_path(path);
  if (!real) co_return FsErrc::NotFound;
  co_return co_await local_.open_read(*real);
}

Task<FsResult<void>> PhotoFs::remove_file(const DavPath& path) {
  auto real = get_new_path(path);
  if (!real) co_return FsErrc::NotFound;
  co_return co_await local_.remove_file(*real);
}

Task<FsResult<void>> PhotoFs::set_modified(const DavPath& path, dav::SystemTime time) {
  auto real = get_new_path(path);
  if (!real) co_return FsErrc::NotFound;
  co_return co_await local_.set_modified(*real, time);
}

Task<FsResult<void>> PhotoFs::create_dir(const DavPath&) {
  co_return FsError::refused(FsErrc::Forbidden, "the camera roll holds pictures, no folders");
}
Task<FsResult<void>> PhotoFs::remove_dir(const DavPath&) { co_return FsErrc::NotFound; }
Task<FsResult<void>> PhotoFs::rename(const DavPath&, const DavPath&) { co_return refused_move(); }
Task<FsResult<void>> PhotoFs::copy(const DavPath&, const DavPath&) { co_return refused_move(); }

Task<bool> PhotoFs::have_props(const DavPath&) { co_return false; }

Task<FsResult<dav::Quota>> PhotoFs::quota(const DavPath&) {
  co_return co_await local_.quota(DavPath());
}

// A valid picture name gets NotImplemented without a look at the disk, so the picture need not
// exist; other paths, the root included, get NotFound.
Task<FsResult<std::vector<dav::DavProp>>> PhotoFs::get_props(const DavPath& path, bool) {
  co_return get_new_path(path) ? FsErrc::NotImplemented : FsErrc::NotFound;
}

Task<FsResult<std::string>> PhotoFs::get_prop(const DavPath& path, const dav::PropName&) {
  co_return get_new_path(path) ? FsErrc::NotImplemented : FsErrc::NotFound;
}

Task<FsResult<void>> PhotoFs::patch_props(const DavPath& path, std::vector<dav::PropChange>) {
  co_return get_new_path(path) ? FsErrc::NotImplemented : FsErrc::NotFound;
}

}  // namespace tarn::daemon
