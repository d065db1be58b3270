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

// Staging files: the temporary file a write or a copy fills beside its
// final place before renaming it there. Their names have one reserved form,
// ".tarn-part-" + this process's nonce + "-" + a random part (16 hex digits
// each), and any name that starts with ".tarn-part-" in any case is never
// listed or served. Each one is also noted on the served folder (an
// extended attribute of its root), so that a later start finds what a
// process that died left behind without walking the tree.

// Whether `name` is reserved for staging files (never listed, served or
// written by a client).
bool is_temp_name(std::string_view name);
// Whether `name` is a staging file that no live writer of this process can
// own: one of another (dead) process, in the form above or in the older
// form without a nonce. Such files are debris and may be removed.
bool is_stale_temp_name(std::string_view name);

struct Staged {
  int fd = -1;
  std::string path;  // the staging file
  std::string note;  // its note on the root; empty when none was made
};
// Creates a staging file beside `final_path`, which lies inside `root`,
// with mode `mode` and the owner and group of the folder it is in, and
// notes it on `root`.
FsResult<Staged> create_staged(const std::string& root, const std::string& final_path, int mode);
// The same for a staging folder (Staged::fd stays -1), a tree being built
// out of sight.
FsResult<Staged> create_staged_dir(const std::string& root, const std::string& final_path,
                                   int mode);
// Gives the staging file or folder `staged` (noted as `staged_note`) the
// name `final_path`. Something already there first steps aside under a
// staging name noted with its way back, and is removed only once the
// staged one holds the name: a death in between leaves nothing under the
// name, and the next start (remove_stale_staged) puts the old one back.
FsResult<void> replace_with_staged(const std::string& root, const std::string& staged,
                                   const std::string& staged_note, const std::string& final_path);
// Drops the note of a staging file that was renamed or removed.
void forget_staged(const std::string& root, const std::string& note);
// Removes the staging files and folders that dead processes left in
// `root`: those noted on it, and those directly inside it; an old tree
// that had stepped aside for one that never took its name goes back there
// instead. Returns how many went.
std::size_t remove_stale_staged(const std::string& root);
// Removes `path` and, for a folder, all it holds; links go by themselves.
bool remove_tree(const std::string& path);

// Gives what this process just made the owner and group of `model` (the
// folder it was made in, or the file it replaces): the daemon runs as root,
// and what it makes in a user's folder must stay the user's to change.
// Best effort: a process that may not change owners leaves them as they are.
void own_like(int fd, const struct stat& model);
void own_like(const std::string& path, const struct stat& model);
// The metadata of the folder `path` is in (links followed).
bool stat_parent(const std::string& path, struct stat& st);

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
