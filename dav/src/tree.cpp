// Walks over collections for DELETE, COPY and MOVE.
#include "handler_impl.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarn::dav {

namespace {

// The status of a member a walk refuses to enter because it would go round
// in a loop (RFC 5842 section 7.2).
constexpr int kLoopDetected = 508;

Task<FsResult<std::vector<DirEntry>>> list_all(Ctx& c, const DavPath& path) {
  auto dir = co_await c.fs->read_dir(path, ListOptions{});
  if (!dir) co_return std::move(dir).error();
  std::vector<DirEntry> out;
  for (;;) {
    auto e = co_await (*dir)->next();
    if (!e) co_return std::move(e).error();
    if (!*e) break;
    if (valid_segment((*e)->name)) out.push_back(std::move(**e));
  }
  co_return out;
}

using Failures = TreeFailures;

void add_failure(Failures& failures, std::string href, const FsError& error) {
  failures.push_back({std::move(href), error.status(), error.reason()});
}

// The piece of a file a copy between two file systems holds at a time: the
// content streams whatever its size, and 64 KiB keeps the trips to the
// blocking pool few while a crowd of copies stays within a few megabytes.
constexpr std::size_t kCopyChunk = 64 << 10;

// The folders a walk is inside of, by identity. Entering one of them again
// would go round for ever (a link back up the tree, a folder mounted inside
// itself), and entering the copy being made would copy it into itself
// while it grows.
class Trail {
 public:
  bool holds(const std::optional<FileId>& id) const {
    return id && std::find(ids_.begin(), ids_.end(), *id) != ids_.end();
  }
  void push(const std::optional<FileId>& id) {
    if (id) ids_.push_back(*id);
  }
  std::size_t mark() const { return ids_.size(); }
  void back_to(std::size_t mark) { ids_.resize(mark); }

 private:
  std::vector<FileId> ids_;
};

Task<bool> delete_walk(Ctx& c, const DavPath& path, const Metadata& meta, int depth,
                       Failures& failures, Trail& trail) {
  // A symbolic link goes by itself; what it points to stays.
  if (!meta.is_dir || meta.is_symlink) {
    auto r = co_await c.fs->remove_file(path);
    if (!r) add_failure(failures, c.href(path, false), r.error());
    co_return r.ok();
  }
  if (depth >= kMaxDeleteDepth) {
    failures.push_back({c.href(path, true), 507, {}});
    co_return false;
  }
  auto members = co_await list_all(c, path);
  if (!members) {
    add_failure(failures, c.href(path, true), members.error());
    co_return false;
  }
  auto mark = trail.mark();
  trail.push(meta.id);
  bool all_gone = true;
  for (const auto& e : *members) {
    auto child = path.join(e.name);
    if (!child) continue;
    if (e.meta.is_dir && !e.meta.is_symlink && trail.holds(e.meta.id)) {
      failures.push_back({c.href(*child, true), kLoopDetected, {}});
      all_gone = false;
      continue;
    }
    bool gone = co_await delete_walk(c, *child, e.meta, depth + 1, failures, trail);
    all_gone = all_gone && gone;
    // A file system that cannot remove (501) will remove nothing else
    // either, and a tree deeper than the bound (507) cannot go as a whole:
    // the walk stops at the first such answer. Going on would visit every
    // member for nothing, and a virtual tree that lists the same folders
    // at every level would be walked for ever: the depth bound limits how
    // deep the walk goes, not how wide (two names: 2^1024 folders).
    if (!gone && !failures.empty() &&
        (failures.back().status == status_of(FsErrc::NotImplemented) ||
         failures.back().status == status_of(FsErrc::InsufficientStorage))) {
      break;
    }
  }
  trail.back_to(mark);
  // A collection whose members could not all go stays, and is not
  // reported itself (RFC 4918 section 9.6.1).
  if (!all_gone) co_return false;
  auto r = co_await c.fs->remove_dir(path);
  if (!r) add_failure(failures, c.href(path, true), r.error());
  co_return r.ok();
}

// Copies one resource from c's file system to d's, another one: a folder
// without its members, a file by streaming its content into a staged file
// of d's, which takes its name only once whole.
Task<FsResult<void>> copy_across(Ctx& c, Ctx& d, const DavPath& from, const DavPath& to,
                                 const Metadata& meta, bool keep_time, bool made,
                                 std::vector<std::uint8_t>& buffer) {
  if (meta.is_dir) {
    if (!made) {
      auto created = co_await d.fs->create_dir(to);
      if (!created) co_return created;
    }
  } else {
    OpenOptions reading;
    reading.read = true;
    auto in = co_await c.fs->open(from, reading);
    if (!in) co_return std::move(in).error();
    OpenOptions writing;
    writing.write = writing.create = writing.truncate = writing.staged = true;
    auto out = co_await d.fs->open(to, writing);
    if (!out) co_return std::move(out).error();
    if (buffer.empty()) buffer.resize(kCopyChunk);
    for (;;) {
      auto n = co_await (*in)->read(buffer);
      if (!n) co_return std::move(n).error();
      if (*n == 0) break;
      auto written = co_await (*out)->write(std::span<const std::uint8_t>(buffer.data(), *n));
      if (!written) co_return written;
    }
    auto done = co_await (*out)->commit();
    if (!done) co_return done;
  }
  // Dead properties go along, where both sides keep them.
  bool keeps = co_await d.fs->have_props(to);
  if (keeps) {
    auto props = co_await c.fs->get_props(from, true);
    if (props && !props->empty()) {
      std::vector<PropChange> changes;
      for (auto& p : *props) changes.push_back(PropChange{std::move(p.name), std::move(p.xml)});
      auto set = co_await d.fs->patch_props(to, std::move(changes));
      if (!set) co_return set;
    }
  }
  // A folder's time changes as its members arrive; only files keep theirs.
  if (keep_time && !meta.is_dir) {
    auto timed = co_await d.fs->set_modified(to, meta.modified);
    if (!timed && timed.error().code() != FsErrc::NotImplemented) co_return timed;
  }
  co_return FsResult<void>{};
}

struct CopyWalk {
  Ctx& c;
  Ctx& d;
  bool deep;
  bool keep_times;
  bool top_made;
  // The root folder of d's tree, when d is another file system: met in the
  // source, it means the copy is going into itself.
  std::optional<FileId> fence;
  Failures failures;
  Trail trail;
  std::vector<std::uint8_t> buffer;  // for copies between file systems
};

Task<void> copy_walk(CopyWalk& w, const DavPath& from, const DavPath& to, const Metadata& meta,
                     int depth) {
  FsResult<void> r;
  if (&w.c == &w.d) {
    r = co_await w.c.fs->copy(from, to);
  } else {
    r = co_await copy_across(w.c, w.d, from, to, meta, w.keep_times, depth == 0 && w.top_made,
                             w.buffer);
  }
  if (!r) {
    add_failure(w.failures, w.d.href(to, meta.is_dir), r.error());
    co_return;
  }
  if (!meta.is_dir || !w.deep) co_return;
  if (depth >= kMaxCopyDepth) {
    w.failures.push_back({w.d.href(to, true), 507, {}});
    co_return;
  }
  auto mark = w.trail.mark();
  w.trail.push(meta.id);
  // The folder just made: a link in the source that leads into the copy
  // must not be followed (the two file systems may share a disk).
  if (auto made = co_await w.d.fs->metadata(to)) w.trail.push(made->id);
  auto members = co_await list_all(w.c, from);
  if (!members) {
    add_failure(w.failures, w.d.href(to, true), members.error());
  } else {
    for (const auto& e : *members) {
      auto a = from.join(e.name);
      auto b = to.join(e.name);
      if (!a || !b) continue;
      bool fenced = w.fence && e.meta.is_dir && !e.meta.is_symlink && e.meta.id == w.fence;
      if (e.meta.is_dir && (fenced || w.trail.holds(e.meta.id))) {
        w.failures.push_back({w.d.href(*b, true), kLoopDetected, {}});
        continue;
      }
      co_await copy_walk(w, *a, *b, e.meta, depth + 1);
    }
  }
  w.trail.back_to(mark);
}

// The walk of nests_deeper: whether a folder `depth` levels below the top
// holds one that the walks would find `levels` or more below it. Only the
// folders of a listing are kept, and its stream is closed before the walk
// goes down: a level costs its subfolders' names, not every entry nor an
// open directory.
Task<bool> deeper_walk(Ctx& c, const DavPath& path, const std::optional<FileId>& id, int depth,
                       int levels, bool follow_links, const std::optional<FileId>& fence,
                       Trail& trail) {
  if (depth >= levels) co_return true;
  auto mark = trail.mark();
  trail.push(id);
  std::vector<std::pair<DavPath, std::optional<FileId>>> folders;
  {
    auto dir = co_await c.fs->read_dir(path, ListOptions{});
    if (!dir) {
      trail.back_to(mark);
      co_return false;
    }
    for (;;) {
      auto e = co_await (*dir)->next();
      if (!e || !*e) break;
      const auto& meta = (*e)->meta;
      if (!meta.is_dir || (meta.is_symlink && !follow_links)) continue;
      if (trail.holds(meta.id) || (fence && meta.id == fence)) continue;
      if (auto child = path.join((*e)->name)) folders.emplace_back(std::move(*child), meta.id);
    }
  }
  bool deeper = false;
  for (const auto& [child, child_id] : folders) {
    deeper = co_await deeper_walk(c, child, child_id, depth + 1, levels, follow_links, fence,
                                  trail);
    if (deeper) break;
  }
  trail.back_to(mark);
  co_return deeper;
}

}  // namespace

Task<bool> nests_deeper(Ctx& c, const DavPath& path, const Metadata& meta, int levels,
                        bool follow_links, std::optional<FileId> fence) {
  if (!meta.is_dir || (meta.is_symlink && !follow_links)) co_return false;
  Trail trail;
  co_return co_await deeper_walk(c, path, meta.id, 0, levels, follow_links, fence, trail);
}

std::string too_deep_reason(int levels) {
  return fmt::format("the folders nest more than {} levels deep", levels);
}

Task<TreeFailures> delete_tree(Ctx& c, const DavPath& path, const Metadata& meta) {
  Failures failures;
  // Deeper than the walk goes, it would stop part-way with some of the
  // tree gone: nothing goes instead.
  bool too_deep = co_await nests_deeper(c, path, meta, kMaxDeleteDepth, false);
  if (too_deep) {
    failures.push_back({c.href(path, true), 507, too_deep_reason(kMaxDeleteDepth)});
    co_return failures;
  }
  Trail trail;
  co_await delete_walk(c, path, meta, 0, failures, trail);
  co_return failures;
}

Task<TreeFailures> copy_tree(Ctx& c, Ctx& d, const DavPath& from, const DavPath& to,
                             const Metadata& meta, bool deep, bool keep_times, bool top_made,
                             std::optional<FileId> fence) {
  CopyWalk walk{c, d, deep, keep_times, top_made, fence, {}, {}, {}};
  co_await copy_walk(walk, from, to, meta, 0);
  co_return std::move(walk.failures);
}

Task<bool> lies_within(Ctx& c, const DavPath& path, const FileId& folder) {
  for (DavPath p = path; !p.is_root();) {
    p = p.parent();
    auto meta = co_await c.fs->metadata(p);
    if (meta && meta->id == folder) co_return true;
  }
  co_return false;
}

}  // namespace tarn::dav
