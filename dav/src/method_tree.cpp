// DELETE, MKCOL, COPY and MOVE.
#include "handler_impl.hpp"

namespace tarn::dav {

namespace {

// A walk's failures: the status of the one resource asked for when it alone
// failed, otherwise a multistatus.
http::Response failures_response(const TreeFailures& failures, const std::string& top) {
  if (failures.size() == 1 && failures[0].href == top) {
    return status_response(failures[0].status, failures[0].reason);
  }
  return xml_response(207, multistatus_of(failures));
}

// A folder COPY or MOVE into another file system, built in `tree`: the
// destination shows nothing of it until it is whole, an old one there
// goes only once the new one holds its name, and a moved source only
// after that.
Task<http::Response> copy_move_staged(Ctx& c, Ctx& d, DavRequest& r, bool move, bool deep,
                                      std::unique_ptr<StagedTree> tree, const DavPath& to,
                                      const Metadata& meta, bool exists) {
  // The staged tree as a tree of d's at `to`: its members are named (in a
  // multistatus) by where they were going.
  Ctx staged = d;
  staged.fs = std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), &tree->fs());
  staged.prefix = to.under(d.prefix);
  staged.locks = nullptr;
  // The walk cannot see the copy it makes (staging names are never
  // listed), so a source that holds d's tree must be told by d's root;
  // without it a move could delete what it copied.
  auto root = co_await d.fs->metadata(DavPath());
  if (!root) {
    co_await tree->discard();
    co_return error_response(root.error(), "metadata", DavPath());
  }
  auto failures = co_await copy_tree(c, staged, r.path, DavPath(), meta, deep, move, true,
                                     root->id);
  if (!failures.empty()) {
    co_await tree->discard();
    co_return failures_response(failures, d.href(to, true));
  }
  auto placed = co_await tree->commit();
  if (!placed) {
    co_await tree->discard();
    co_return error_response(placed.error(), "commit", to);
  }
  // What was there before went with its name; so did its locks.
  if (exists && d.locks) d.locks->remove_within(d.clock(), to);
  if (move) {
    auto left = co_await delete_tree(c, r.path, meta);
    if (!left.empty()) co_return xml_response(207, multistatus_of(left));
    // Locks stay with their URL, not the resource (RFC 4918 section 7.7).
    if (c.locks) c.locks->remove_within(c.clock(), r.path);
  }
  co_return status_response(exists ? 204 : 201);
}

}  // namespace

Task<http::Response> do_delete(Ctx& c, DavRequest& r) {
  auto depth = parse_depth(r, -1);
  if (!depth || *depth != -1) co_return status_response(400);
  auto meta = co_await c.fs->symlink_metadata(r.path);
  if (!meta) co_return error_response(meta.error(), "metadata", r.path);
  if (r.path.is_root()) co_return status_response(403);
  if (auto cond = check_http_conditions(r, &*meta, false)) co_return std::move(*cond);
  if (auto refused = co_await check_write(c, r, r.path, true, true)) co_return std::move(*refused);
  auto failures = co_await delete_tree(c, r.path, *meta);
  if (!failures.empty()) co_return failures_response(failures, c.href(r.path, meta->is_dir));
  if (c.locks) c.locks->remove_within(c.clock(), r.path);
  co_return status_response(204);
}

Task<http::Response> do_mkcol(Ctx& c, DavRequest& r) {
  // RFC 4918 section 9.3: a body we do not understand is 415.
  std::uint8_t probe[1];
  auto n = co_await r.http.body->read(probe);
  if (n && *n > 0) co_return status_response(415);
  auto meta = co_await c.fs->metadata(r.path);
  if (meta) {
    // RFC 9110 section 15.5.6: a 405 says what the resource allows.
    auto resp = status_response(405);
    resp.headers.set("Allow", allow_field(c, resource_of(meta)));
    co_return resp;
  }
  if (meta.error().code() != FsErrc::NotFound)
    co_return error_response(meta.error(), "metadata", r.path);
  auto parent = co_await c.fs->metadata(r.path.parent());
  if (!parent || !parent->is_dir) co_return status_response(409);
  if (auto refused = co_await check_write(c, r, r.path, false, true)) co_return std::move(*refused);
  auto made = co_await c.fs->create_dir(r.path);
  if (!made) co_return error_response(made.error(), "create_dir", r.path);
  co_return status_response(201);
}

Task<http::Response> do_copy_move(Ctx& c, DavRequest& r, bool move, Ctx* dest) {
  // d: the handler whose tree the Destination lies in; c's own, or another
  // one's on the same server (a move from one mount to another).
  Ctx& d = dest ? *dest : c;
  bool across = &d != &c;
  if (!r.destination || !*r.destination) co_return status_response(400);
  auto dest_url = in_tree(d, **r.destination);
  if (!dest_url.path) {
    co_return status_response(dest_url.problem == RefProblem::Bad ? 400 : 502);
  }
  const DavPath& to = *dest_url.path;
  auto depth = parse_depth(r, -1);
  if (!depth || *depth == 1 || (move && *depth != -1)) co_return status_response(400);
  bool overwrite = true;
  if (r.has("overwrite")) {
    auto o = r.header("overwrite");
    if (o == "F" || o == "f") {
      overwrite = false;
    } else if (o != "T" && o != "t") {
      co_return status_response(400);
    }
  }

  // (No conditional operator around the awaitables: g++ 12 destroys the
  // one it did not pick.)
  FsResult<Metadata> meta = FsErrc::NotFound;
  if (move) {
    meta = co_await c.fs->symlink_metadata(r.path);
  } else {
    meta = co_await c.fs->metadata(r.path);
  }
  if (!meta) co_return error_response(meta.error(), "metadata", r.path);
  if (!across && to == r.path) co_return status_response(403);
  if (r.path.is_root() || to.is_root()) co_return status_response(403);
  bool src_dir = meta->is_dir && !(move && meta->is_symlink);
  if (!across && (r.path.contains(to) || (overwrite && to.contains(r.path)))) {
    co_return status_response(409);
  }
  auto parent = co_await d.fs->metadata(to.parent());
  if (!parent || !parent->is_dir) co_return status_response(409);
  auto existing = co_await d.fs->symlink_metadata(to);
  // Only a destination known to be absent is absent: one that could not be
  // looked at may be there, and Overwrite and the status depend on it.
  if (!existing && existing.error().code() != FsErrc::NotFound) {
    co_return error_response(existing.error(), "metadata", to);
  }
  bool exists = existing.ok();
  // The same checks by identity, for paths that reach the folders through
  // a link or another mount of the same disk: a collection into itself, or
  // over a folder that holds it. (Each await a statement of its own: g++ 12
  // mishandles one inside a short-circuit condition.)
  if (src_dir && meta->id) {
    bool into_itself = co_await lies_within(d, to, *meta->id);
    if (into_itself) co_return status_response(409);
  }
  if (overwrite && exists && existing->is_dir && !existing->is_symlink && existing->id) {
    bool over_a_holder = co_await lies_within(c, r.path, *existing->id);
    if (over_a_holder) co_return status_response(409);
  }
  if (across && exists && meta->id && existing->id == meta->id) {
    // Two mounts of one folder: the same resource under two names.
    co_return status_response(403);
  }
  if (exists && !overwrite) co_return status_response(412);
  if (auto cond = check_http_conditions(r, &*meta, false)) co_return std::move(*cond);

  auto outcome = co_await evaluate_if(c, r, across ? &d : nullptr);
  if (!outcome) co_return status_response(400);
  if (!outcome->ok) co_return status_response(412);
  if (move) {
    if (auto locked = check_locks(c, outcome->tokens, r.path, true, true))
      co_return std::move(*locked);
  }
  if (auto locked = check_locks(d, outcome->tokens, to, exists, true)) co_return std::move(*locked);

  // A tree deeper than a copy goes is refused before anything is made or
  // replaced: the walk would stop part-way and leave half a copy. (Within
  // one tree a move renames, whatever the depth.)
  if (src_dir && *depth != 0 && (!move || across)) {
    std::optional<FileId> fence;
    if (across) {
      auto root = co_await d.fs->metadata(DavPath());
      if (root) fence = root->id;
    }
    bool too_deep = co_await nests_deeper(c, r.path, *meta, kMaxCopyDepth, true, fence);
    if (too_deep) co_return status_response(507, too_deep_reason(kMaxCopyDepth));
  }

  if (across && src_dir) {
    // A folder into another file system is built out of sight and takes
    // its name only when whole; a file system that cannot stage one gets
    // it member by member, as within one.
    auto staged = co_await d.fs->stage_tree(to);
    if (staged) {
      co_return co_await copy_move_staged(c, d, r, move, *depth != 0, std::move(*staged), to, *meta,
                                          exists);
    }
    if (staged.error().code() != FsErrc::NotImplemented) {
      co_return error_response(staged.error(), "stage_tree", to);
    }
  }

  if (exists) {
    bool dst_dir = existing->is_dir && !existing->is_symlink;
    // A file over a file is replaced in one step below; anything else makes
    // room first (RFC 4918 section 9.8.4).
    if (dst_dir || src_dir) {
      auto failures = co_await delete_tree(d, to, *existing);
      if (!failures.empty()) co_return xml_response(207, multistatus_of(failures));
      if (d.locks) d.locks->remove_within(d.clock(), to);
    }
  }

  if (move) {
    FsResult<void> renamed = FsErrc::NotImplemented;
    if (!across) renamed = co_await c.fs->rename(r.path, to);
    if (!renamed) {
      if (renamed.error().code() != FsErrc::NotImplemented) {
        co_return error_response(renamed.error(), "rename", r.path);
      }
      // Copy, then delete: the source goes only once the copy is whole, so
      // a move that fails half-way loses nothing.
      auto failures = co_await copy_tree(c, d, r.path, to, *meta, true, true);
      if (!failures.empty()) co_return failures_response(failures, d.href(to, src_dir));
      failures = co_await delete_tree(c, r.path, *meta);
      if (!failures.empty()) co_return xml_response(207, multistatus_of(failures));
    }
    // Locks stay with their URL, not the resource (RFC 4918 section 7.7).
    if (c.locks) c.locks->remove_within(c.clock(), r.path);
  } else {
    auto failures = co_await copy_tree(c, d, r.path, to, *meta, *depth != 0, false);
    if (!failures.empty()) co_return failures_response(failures, d.href(to, meta->is_dir));
  }
  co_return status_response(exists ? 204 : 201);
}

}  // namespace tarn::dav
