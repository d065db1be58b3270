// System calls behind LocalFs, all blocking: run them on the blocking pool.
#pragma once

#include "tarn/dav/fs.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace tarn::dav::sys {

// stat (follow = true) or lstat of `path`, as Metadata.
FsResult<Metadata> stat_path(const std::string& path, bool follow);
FsResult<Metadata> stat_fd(int fd);
FsResult<Metadata> stat_at(int dirfd, const char* name, bool follow);

// Names of the temporary files that staged writes and copies use; listings
// leave them out.
bool is_temp_name(std::string_view name);
// Creates a fresh temporary file beside `final_path`; returns its fd and
// fills `temp_path`.
FsResult<int> create_temp_beside(const std::string& final_path, int mode, std::string& temp_path);

// Extended attributes holding dead properties.
bool xattrs_supported(const std::string& path);
FsResult<std::vector<DavProp>> read_props(const std::string& path, bool with_values);
FsResult<std::string> read_prop(const std::string& path, const PropName& name);
FsResult<void> write_props(const std::string& path, const std::vector<PropChange>& changes);
// Copies every dead property of `from` onto `to` (best effort when the
// target file system takes none).
FsResult<void> copy_props(const std::string& from, const std::string& to);

// Copies the bytes of `in` to `out` from the current positions.
FsResult<void> copy_data(int in, int out);

}  // namespace tarn::dav::sys
