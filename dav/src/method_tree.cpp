// DELETE, MKCOL, COPY and MOVE.
#include "handler_impl.hpp"

namespace tarn::dav {

namespace {

http::Response failures_response(const std::vector<std::pair<std::string, int>>& failures) {
  return xml_response(207, multistatus_of(failures));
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
  if (!failures.empty()) {
    if (failures.size() == 1 && failures[0].first == c.href(r.path, meta->is_dir)) {
      co_return status_response(failures[0].second);
    }
    co_return failures_response(failures);
  }
  if (c.locks) c.locks->remove_within(c.clock(), r.path);
  co_return status_response(204);
}

Task<http::Response> do_mkcol(Ctx& c, DavRequest& r) {
  // RFC 4918 section 9.3: a body we do not understand is 415.
  std::uint8_t probe[1];
  auto n = co_await r.http.body->read(probe);
  if (n && *n > 0) co_return status_response(415);
  auto meta = co_await c.fs->metadata(r.path);
  if (meta) co_return status_response(405);
  if (meta.error().code() != FsErrc::NotFound) co_return error_response(meta.error(), "metadata", r.path);
  auto parent = co_await c.fs->metadata(r.path.parent());
  if (!parent || !parent->is_dir) co_return status_response(409);
  if (auto refused = co_await check_write(c, r, r.path, false, true)) co_return std::move(*refused);
  auto made = co_await c.fs->create_dir(r.path);
  if (!made) co_return error_response(made.error(), "create_dir", r.path);
  co_return status_response(201);
}

Task<http::Response> do_copy_move(Ctx& c, DavRequest& r, bool move) {
  auto dest_header = r.http.headers.get("destination");
  if (!dest_header) co_return status_response(400);
  auto dest = parse_url_ref(c, r, *dest_header);
  if (!dest.path) {
    co_return status_response(dest.problem == UrlProblem::Bad ? 400 : 502);
  }
  const DavPath& to = *dest.path;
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
  if (to == r.path) co_return status_response(403);
  if (r.path.is_root() || to.is_root()) co_return status_response(403);
  bool src_dir = meta->is_dir && !(move && meta->is_symlink);
  if (r.path.contains(to) || (overwrite && to.contains(r.path))) co_return status_response(409);
  auto parent = co_await c.fs->metadata(to.parent());
  if (!parent || !parent->is_dir) co_return status_response(409);
  auto existing = co_await c.fs->symlink_metadata(to);
  bool exists = existing.ok();
  // The same checks by identity, for paths that reach the folders through
  // a link: a collection into itself, or over a folder that holds it.
  // (Each await a statement of its own: g++ 12 mishandles one inside a
  // short-circuit condition.)
  if (src_dir && meta->id) {
    bool into_itself = co_await lies_within(c, to, *meta->id);
    if (into_itself) co_return status_response(409);
  }
  if (overwrite && exists && existing->is_dir && !existing->is_symlink && existing->id) {
    bool over_a_holder = co_await lies_within(c, r.path, *existing->id);
    if (over_a_holder) co_return status_response(409);
  }
  if (exists && !overwrite) co_return status_response(412);
  if (auto cond = check_http_conditions(r, &*meta, false)) co_return std::move(*cond);

  auto outcome = co_await evaluate_if(c, r);
  if (!outcome) co_return status_response(400);
  if (!outcome->ok) co_return status_response(412);
  if (move) {
    if (auto locked = check_locks(c, outcome->tokens, r.path, true, true)) co_return std::move(*locked);
  }
  if (auto locked = check_locks(c, outcome->tokens, to, exists, true)) co_return std::move(*locked);

  if (exists) {
    bool dst_dir = existing->is_dir && !existing->is_symlink;
    // A file over a file is replaced in one step below; anything else makes
    // room first (RFC 4918 section 9.8.4).
    if (dst_dir || src_dir) {
      auto failures = co_await delete_tree(c, to, *existing);
      if (!failures.empty()) co_return failures_response(failures);
      if (c.locks) c.locks->remove_within(c.clock(), to);
    }
  }

  if (move) {
    auto renamed = co_await c.fs->rename(r.path, to);
    if (!renamed) {
      if (renamed.error().code() != FsErrc::NotImplemented) {
        co_return error_response(renamed.error(), "rename", r.path);
      }
      auto failures = co_await copy_tree(c, r.path, to, *meta, true);
      if (!failures.empty()) co_return failures_response(failures);
      failures = co_await delete_tree(c, r.path, *meta);
      if (!failures.empty()) co_return failures_response(failures);
    }
    // Locks stay with their URL, not the resource (RFC 4918 section 7.7).
    if (c.locks) c.locks->remove_within(c.clock(), r.path);
  } else {
    auto failures = co_await copy_tree(c, r.path, to, *meta, *depth != 0);
    if (!failures.empty()) {
      if (failures.size() == 1 && failures[0].first == c.href(to, meta->is_dir)) {
        co_return status_response(failures[0].second);
      }
      co_return failures_response(failures);
    }
  }
  co_return status_response(exists ? 204 : 201);
}

}  // namespace tarn::dav
