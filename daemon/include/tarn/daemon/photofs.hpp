// The camera roll as one flat folder.
//
// The device keeps pictures in numbered folders (100APPLE, 101APPLE, ...),
// folder 100 + k holding IMG_(k*1000) to IMG_(k*1000 + 999). `PhotoFs`
// lists every such folder as one and addresses a picture by its name alone:
// IMG_1234.JPG is looked for in 101APPLE, wherever the client says it is.
// The disk work is a local folder file system's over the camera roll;
// nothing here makes, removes, moves or copies anything but single files.
#pragma once

#include "tarn/dav/fs.hpp"
#include "tarn/dav/local_fs.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::daemon {

inline constexpr std::string_view kPhotoFsTarget = "tarn_server::server::photofs";

// A number of the camera roll's names: decimal digits with an optional
// leading "+", 0 to 65535.
std::optional<std::uint16_t> parse_photo_number(std::string_view text);

// Whether a folder of the camera roll holds pictures: its name, white space
// trimmed, is such a number followed by "APPLE".
bool is_photo_folder(std::string_view name);

// Where a path inside the mount really lies in the camera roll: "/" + the
// folder of its photo number + "/" + its last segment as it came, parsed as
// a request path (percent escapes decoded, as for an incoming path).
// Nothing when the last segment, trimmed, is not "IMG_" + a number (up to
// the first "."), or when the parser refuses the result. Folders named in
// the path are ignored.
std::optional<dav::DavPath> get_new_path(const dav::DavPath& path);

class PhotoFs final : public dav::FileSystem {
 public:
  // `camera_roll` is the folder of the numbered folders; it is not checked
  // here.
  explicit PhotoFs(std::string camera_roll);

  // Opens the file the path maps to. A path that maps to none is NotFound
  // for reading and Forbidden, with the reason, for writing.
  Task<dav::FsResult<std::unique_ptr<dav::File>>> open(const dav::DavPath& path,
                                                       const dav::OpenOptions& options) override;
  // Every photo folder's entries, whatever the path. A photo folder that
  // cannot be listed is logged and left out; a camera roll that cannot be
  // listed fails the listing (Failed: 500).
  // Dead properties are not read along: the camera roll keeps none.
  Task<dav::FsResult<std::unique_ptr<dav::DirStream>>> read_dir(
      const dav::DavPath& path, const dav::ListOptions& options) override;
  // The camera roll's own for the root, the mapped file's for a path that
  // maps, NotFound for every other path (so only the root is a folder).
  Task<dav::FsResult<dav::Metadata>> metadata(const dav::DavPath& path) override;
  Task<dav::FsResult<dav::Metadata>> symlink_metadata(const dav::DavPath& path) override;
  // metadata() and open() of the same path, in one trip to the disk.
  Task<dav::FsResult<dav::ReadTarget>> open_read(const dav::DavPath& path) override;
  Task<dav::FsResult<void>> remove_file(const dav::DavPath& path) override;
  // The mapped file's time (a sync client's upload keeps the picture's).
  Task<dav::FsResult<void>> set_modified(const dav::DavPath& path, dav::SystemTime time) override;
  // The folder structure is the device's: these touch nothing. Making a
  // folder, or moving or copying a picture inside the camera roll (its
  // number decides its folder), is Forbidden with the reason; removing a
  // folder NotFound, as every folder but the root is.
  Task<dav::FsResult<void>> create_dir(const dav::DavPath& path) override;
  Task<dav::FsResult<void>> remove_dir(const dav::DavPath& path) override;
  Task<dav::FsResult<void>> rename(const dav::DavPath& from, const dav::DavPath& to) override;
  Task<dav::FsResult<void>> copy(const dav::DavPath& from, const dav::DavPath& to) override;
  // Neither folders nor moves: what OPTIONS and the HTML index offer.
  dav::FsAbilities abilities() const override { return {.folders = false, .moves = false}; }
  // The free space of the disk that holds the camera roll, so that file
  // managers show it there too.
  Task<dav::FsResult<dav::Quota>> quota(const dav::DavPath& path) override;
  // No dead properties: NotFound for paths that do not map, NotImplemented
  // for those that do.
  Task<bool> have_props(const dav::DavPath& path) override;
  Task<dav::FsResult<std::vector<dav::DavProp>>> get_props(const dav::DavPath& path,
                                                           bool with_values) override;
  Task<dav::FsResult<std::string>> get_prop(const dav::DavPath& path,
                                            const dav::PropName& name) override;
  Task<dav::FsResult<void>> patch_props(const dav::DavPath& path,
                                        std::vector<dav::PropChange> changes) override;

 private:
  dav::LocalFs local_;
};

}  // namespace tarn::daemon
