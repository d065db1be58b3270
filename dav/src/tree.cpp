// Walks over collections for DELETE, COPY and MOVE.
#include "handler_impl.hpp"

#include <algorithm>

namespace tarn::dav {

namespace {

// Deeper trees than this are not copied. Loops are caught by the trail
// below; this bounds the nesting of the walk itself, far beyond any real
// folder tree.
constexpr int kMaxCopyDepth = 256;
// Deletion does not follow links; this bounds it on a file system whose
// listings never end (a virtual one that lists the same names everywhere).
constexpr int kMaxDeleteDepth = 1024;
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

using Failures = std::vector<std::pair<std::string, int>>;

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
    if (!r) failures.emplace_back(c.href(path, false), r.error().status());
    co_return r.ok();
  }
  if (depth >= kMaxDeleteDepth) {
    failures.emplace_back(c.href(path, true), 507);
    co_return false;
  }
  auto members = co_await list_all(c, path);
  if (!members) {
    failures.emplace_back(c.href(path, true), members.error().status());
    co_return false;
  }
  auto mark = trail.mark();
  trail.push(meta.id);
  bool all_gone = true;
  for (const auto& e : *members) {
    auto child = path.join(e.name);
    if (!child) continue;
    if (e.meta.is_dir && !e.meta.is_symlink && trail.holds(e.meta.id)) {
      failures.emplace_back(c.href(*child, true), kLoopDetected);
      all_gone = false;
      continue;
    }
    bool gone = co_await delete_walk(c, *child, e.meta, depth + 1, failures, trail);
    all_gone = all_gone && gone;
    // A file system that cannot remove (501) will remove nothing else
    // either: the walk stops at its first such answer. Going on would visit
    // every member for nothing, and a virtual tree that lists the same
    // folders at every level would be walked for ever: the depth bound
    // limits how deep the walk goes, not how wide (two names: 2^1024
    // folders).
    if (!gone && !failures.empty() && failures.back().second == status_of(FsErrc::NotImplemented)) {
      break;
    }
  }
  trail.back_to(mark);
  // A collection whose members could not all go stays, and is not
  // reported itself (RFC 4918 section 9.6.1).
  if (!all_gone) co_return false;
  auto r = co_await c.fs->remove_dir(path);
  if (!r) failures.emplace_back(c.href(path, true), r.error().status());
  co_return r.ok();
}

Task<void> copy_walk(Ctx& c, const DavPath& from, const DavPath& to, const Metadata& meta,
                     bool deep, int depth, Failures& failures, Trail& trail) {
  auto r = co_await c.fs->copy(from, to);
  if (!r) {
    failures.emplace_back(c.href(to, meta.is_dir), r.error().status());
    co_return;
  }
  if (!meta.is_dir || !deep) co_return;
  if (depth >= kMaxCopyDepth) {
    failures.emplace_back(c.href(to, true), 507);
    co_return;
  }
  auto mark = trail.mark();
  trail.push(meta.id);
  // The folder just made: a link in the source that leads into the copy
  // must not be followed.
  if (auto made = co_await c.fs->metadata(to)) trail.push(made->id);
  auto members = co_await list_all(c, from);
  if (!members) {
    failures.emplace_back(c.href(to, true), members.error().status());
  } else {
    for (const auto& e : *members) {
      auto a = from.join(e.name);
      auto b = to.join(e.name);
      if (!a || !b) continue;
      if (e.meta.is_dir && trail.holds(e.meta.id)) {
        failures.emplace_back(c.href(*b, true), kLoopDetected);
        continue;
      }
      co_await copy_walk(c, *a, *b, e.meta, true, depth + 1, failures, trail);
    }
  }
  trail.back_to(mark);
}

}  // namespace

Task<std::vector<std::pair<std::string, int>>> delete_tree(Ctx& c, const DavPath& path,
                                                           const Metadata& meta) {
  Failures failures;
  Trail trail;
  co_await delete_walk(c, path, meta, 0, failures, trail);
  co_return failures;
}

Task<std::vector<std::pair<std::string, int>>> copy_tree(Ctx& c, const DavPath& from,
                                                         const DavPath& to, const Metadata& meta,
                                                         bool deep) {
  Failures failures;
  Trail trail;
  co_await copy_walk(c, from, to, meta, deep, 0, failures, trail);
  co_return failures;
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
