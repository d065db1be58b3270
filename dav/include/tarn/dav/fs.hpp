// The file-system interface of the WebDAV handler.
//
// Every operation is asynchronous. Only `open`, `read_dir` and `metadata`
// are required; everything else answers NotImplemented (501) unless a file
// system offers it. Paths arrive clean (see DavPath). Failures are FsError
// values whose code is the HTTP status the handler answers with, unless the
// operation's comment says the handler reads it otherwise.
#pragma once

#include "tarn/base/runtime.hpp"
#include "tarn/dav/fs_error.hpp"
#include "tarn/dav/path.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarn::dav {

using SystemTime = std::chrono::system_clock::time_point;

// A property name: namespace URI and local name.
struct PropName {
  std::string ns;
  std::string name;
  friend auto operator<=>(const PropName&, const PropName&) = default;
  friend bool operator==(const PropName&, const PropName&) = default;
};

// A dead property. `xml` is the content of the property element as XML
// whose namespace declarations are all inside it, so it can be written into
// any document as it is.
struct DavProp {
  PropName name;
  std::string xml;
};

// Which object on disk a resource is: the same pair means the same folder,
// whatever path reached it (symbolic links, bind mounts).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// What the handler knows of a resource. Fields a file system leaves at
// their defaults are answered with the handler's defaults: no creation
// date falls back to the modification time, no entity tag is derived from
// length and modification time.
struct Metadata {
  std::uint64_t length = 0;
  SystemTime modified{};
  bool is_dir = false;
  bool is_symlink = false;
  bool executable = false;
  std::optional<SystemTime> created;
  std::optional<SystemTime> accessed;
  std::optional<SystemTime> status_changed;
  // A strong entity tag without the quotes. Must change whenever the
  // content changes.
  std::optional<std::string> etag;
  // The object's identity, when the file system has one; the tree walks
  // use it to notice a folder they are already inside. Of the link's
  // target when the metadata followed a link.
  std::optional<FileId> id;
};

// The entity tag of a resource, quoted: the file system's own, or one made
// from length and modification time (nanoseconds), so it is strong from the
// first second.
std::string etag_of(const Metadata& meta);

struct DirEntry {
  std::string name;  // one valid path segment
  Metadata meta;
  // The entry's dead properties, when the listing was asked for them and
  // the file system reads them along (see ListOptions).
  std::optional<std::vector<DavProp>> props = std::nullopt;
};

// What a listing is for.
struct ListOptions {
  // The caller will want every entry's dead properties (PROPFIND allprop):
  // a file system may read them with the listing, in the same trip to the
  // disk, and fill DirEntry::props.
  bool props = false;
};

// A directory listing, pulled one entry at a time so a caller can stream
// it. Entries come in the file system's order; "." and ".." never appear.
class DirStream {
 public:
  virtual ~DirStream() = default;
  // The next entry, or nothing at the end.
  virtual Task<FsResult<std::optional<DirEntry>>> next() = 0;
};

// A listing held in memory.
std::unique_ptr<DirStream> vector_dir_stream(std::vector<DirEntry> entries);

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;  // fail with Exists when the file is there
  // Writes go to the side; the file takes its name only when commit()
  // succeeds, so a failed or abandoned upload leaves the old content (or no
  // file) under the name. Dead properties of a replaced file are kept.
  bool staged = false;
};

class File {
 public:
  virtual ~File() = default;
  // Reads at most buf.size() bytes at the current position; 0 at the end.
  virtual Task<FsResult<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
  // Writes all of `data` at the current position.
  virtual Task<FsResult<void>> write(std::span<const std::uint8_t> data);
  virtual Task<FsResult<void>> seek(std::uint64_t offset);
  virtual Task<FsResult<Metadata>> metadata() = 0;
  // Finishes a write: data flushed and, for a staged file, put in place.
  virtual Task<FsResult<void>> commit();
};

// One change of PROPPATCH: set to a value, or remove (no value).
struct PropChange {
  PropName name;
  std::optional<std::string> xml;
};

// RFC 4331 quota, in bytes.
struct Quota {
  std::uint64_t used = 0;
  std::optional<std::uint64_t> available;
};

// What GET finds at a path: its metadata and, for a file, the file opened
// for reading (no file for a directory).
struct ReadTarget {
  Metadata meta;
  std::unique_ptr<File> file;
};

class FileSystem;

// A folder tree built out of every client's sight, so that a copy lands
// whole or not at all: made under a reserved name beside its final place,
// filled through fs() (whose root is the tree's top folder), and given the
// final name by commit(). Until then no listing shows it and no request
// reaches it; what a killed process left of one goes when the folder is
// mounted again.
class StagedTree {
 public:
  virtual ~StagedTree() = default;
  virtual FileSystem& fs() = 0;
  // Puts the tree under its final name. What is there already is replaced,
  // but goes only once the new tree holds the name.
  virtual Task<FsResult<void>> commit() = 0;
  // Removes the tree (a copy that failed half-way). A tree dropped without
  // commit() or discard() is removed when it goes, on the calling thread.
  virtual Task<void> discard() = 0;
};

// What clients may change in a file system beyond its files' content.
struct FsAbilities {
  bool folders = true;  // folders can be made (MKCOL)
  bool moves = true;    // resources can be moved and copied within it (MOVE, COPY)
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The Allow fields (OPTIONS's, a 405's) leave out the methods that these
  // refuse, and the HTML index the controls that would send them; the operations
  // themselves still answer as they do (the camera roll's refusals say
  // why).
  virtual FsAbilities abilities() const { return {}; }

  // Opens a file. NotFound when it (or, with create, its parent) is
  // missing; Exists for create_new on an existing file; Forbidden where the
  // system refuses. Opening a directory for reading is allowed only to ask
  // its metadata.
  virtual Task<FsResult<std::unique_ptr<File>>> open(const DavPath& path,
                                                     const OpenOptions& options) = 0;
  // Lists a directory. NotFound when missing, Conflict when not a directory.
  virtual Task<FsResult<std::unique_ptr<DirStream>>> read_dir(const DavPath& path,
                                                              const ListOptions& options) = 0;
  // Metadata, following symbolic links. NotFound when missing.
  virtual Task<FsResult<Metadata>> metadata(const DavPath& path) = 0;

  // Metadata, and a file opened for reading unless it is a directory. By
  // default metadata() and then open(); a file system that can do both in
  // one step (one trip to the disk) should.
  virtual Task<FsResult<ReadTarget>> open_read(const DavPath& path);
  // Metadata of a symbolic link itself; by default the same as metadata().
  virtual Task<FsResult<Metadata>> symlink_metadata(const DavPath& path);
  // Creates one directory. Exists when something is there; Conflict when
  // the parent is missing.
  virtual Task<FsResult<void>> create_dir(const DavPath& path);
  // Removes an empty directory (Conflict when not empty).
  virtual Task<FsResult<void>> remove_dir(const DavPath& path);
  virtual Task<FsResult<void>> remove_file(const DavPath& path);
  // Renames a file or a whole directory; an existing file at `to` is
  // replaced. NotImplemented makes the handler copy and delete instead.
  virtual Task<FsResult<void>> rename(const DavPath& from, const DavPath& to);
  // Copies one resource with its dead properties: a file with its content,
  // a directory without its members (the handler walks the tree). An
  // existing file at `to` is replaced.
  virtual Task<FsResult<void>> copy(const DavPath& from, const DavPath& to);
  virtual Task<FsResult<void>> set_accessed(const DavPath& path, SystemTime time);
  virtual Task<FsResult<void>> set_modified(const DavPath& path, SystemTime time);

  // Whether dead properties are stored for `path`. Without them PROPPATCH
  // answers 403 for every property.
  virtual Task<bool> have_props(const DavPath& path);
  // All dead properties; with_values=false may leave the values empty.
  virtual Task<FsResult<std::vector<DavProp>>> get_props(const DavPath& path, bool with_values);
  // One dead property; NotFound when it is not set.
  virtual Task<FsResult<std::string>> get_prop(const DavPath& path, const PropName& name);
  // Applies every change or none.
  virtual Task<FsResult<void>> patch_props(const DavPath& path, std::vector<PropChange> changes);
  virtual Task<FsResult<Quota>> quota(const DavPath& path);
  // A tree to be built out of sight that will take the name `path` (see
  // StagedTree); its parent must exist. NotImplemented makes the handler
  // build a copy under its final name, member by member.
  virtual Task<FsResult<std::unique_ptr<StagedTree>>> stage_tree(const DavPath& path);
};

}  // namespace tarn::dav
