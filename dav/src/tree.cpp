// Walks over collections for DELETE, COPY and MOVE.
#include "handler_impl.hpp"

namespace tarn::dav {

namespace {

// Deeper trees than this are not copied: it bounds the walk when a
// symbolic link inside the tree points back up.
constexpr int kMaxCopyDepth = 64;
// Deletion does not follow links; this bounds it on a file system whose
// listings never end (a virtual one that lists the same names everywhere).
constexpr int kMaxDeleteDepth = 1024;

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

Task<bool> delete_walk(Ctx& c, const DavPath& path, bool is_dir, int depth, Failures& failures) {
  if (!is_dir) {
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
  bool all_gone = true;
  for (const auto& e : *members) {
    auto child = path.join(e.name);
    if (!child) continue;
    // A symbolic link goes by itself; what it points to stays.
    bool gone = co_await delete_walk(c, *child, e.meta.is_dir && !e.meta.is_symlink, depth + 1, failures);
    all_gone = all_gone && gone;
  }
  // A collection whose members could not all go stays, and is not
  // reported itself (RFC 4918 section 9.6.1).
  if (!all_gone) co_return false;
  auto r = co_await c.fs->remove_dir(path);
  if (!r) failures.emplace_back(c.href(path, true), r.error().status());
  co_return r.ok();
}

Task<void> copy_walk(Ctx& c, const DavPath& from, const DavPath& to, bool is_dir, bool deep,
                     int depth, Failures& failures) {
  auto r = co_await c.fs->copy(from, to);
  if (!r) {
    failures.emplace_back(c.href(to, is_dir), r.error().status());
    co_return;
  }
  if (!is_dir || !deep) co_return;
  if (depth >= kMaxCopyDepth) {
    failures.emplace_back(c.href(to, true), 507);
    co_return;
  }
  auto members = co_await list_all(c, from);
  if (!members) {
    failures.emplace_back(c.href(to, true), members.error().status());
    co_return;
  }
  for (const auto& e : *members) {
    auto a = from.join(e.name);
    auto b = to.join(e.name);
    if (!a || !b) continue;
    co_await copy_walk(c, *a, *b, e.meta.is_dir, true, depth + 1, failures);
  }
}

}  // namespace

Task<std::vector<std::pair<std::string, int>>> delete_tree(Ctx& c, const DavPath& path, bool is_dir) {
  Failures failures;
  co_await delete_walk(c, path, is_dir, 0, failures);
  co_return failures;
}

Task<std::vector<std::pair<std::string, int>>> copy_tree(Ctx& c, const DavPath& from,
                                                         const DavPath& to, bool is_dir, bool deep) {
  Failures failures;
  co_await copy_walk(c, from, to, is_dir, deep, 0, failures);
  co_return failures;
}

}  // namespace tarn::dav
