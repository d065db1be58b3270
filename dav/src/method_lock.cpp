// LOCK and UNLOCK (RFC 4918 sections 9.10 and 9.11).
#include "handler_impl.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tarn::dav {

namespace {

// "Infinite" or "Second-n", comma-separated; the first one understood.
std::optional<std::chrono::seconds> parse_timeout(std::string_view v) {
  // Items that are not understood are skipped: "Foo, Second-60" gives 60 seconds. Without a comma,
  // substr takes the whole remainder and the loop ends after that item.
  while (!v.empty()) {
    auto comma = v.find(',');
    auto item = v.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "Infinite") return LockStore::kMaxTimeout;
    if (item.starts_with("Second-")) {
      std::uint64_t n = 0;
      auto digits = item.substr(7);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // A number too large for 64 bits is still a clear wish for a long lock, so it gets the
      // maximum instead of being skipped.
      if (ec == std::errc::result_out_of_range) return LockStore::kMaxTimeout;
      // The digits must fill the rest of the item, so "Second-60x" and a bare "Second-" are passed
      // over.
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        // The cap is applied while the value is still unsigned, because a huge n would not fit the
        // signed count of std::chrono::seconds.
        return std::chrono::seconds(std::min<std::uint64_t>(n, LockStore::kMaxTimeout.count()));
      }
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// with_token is true for a new lock, whose token the client has yet to learn, and false for a
// refresh, where the client named the token itself.
http::Response lock_answer(Ctx& c, int status, const ActiveLock& lock, bool with_token) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
  body += activelock_xml(c, lock);
  body += "</D:lockdiscovery></D:prop>\n";
  auto resp = xml_response(status, std::move(body));
  if (with_token) resp.headers.set("Lock-Token", "<" + lock.token + ">");
  return resp;
}

// LOCK and UNLOCK where no lock is kept: 405, and what the resource does
// allow.
Task<http::Response> no_lock_store(Ctx& c, DavRequest& r) {
  auto meta = co_await c.fs->metadata(r.path);
  auto resp = status_response(405);
  resp.headers.set("Allow", allow_field(c, resource_of(meta)));
  co_return resp;
}

// Expects a reason other than None: OwnerTooLarge has its own text and every other value gets the
// one about the limits. The division shows whole kB, so 1048576 bytes read as 1024.
http::Response refused(Ctx& c, LockRefusal why) {
  const auto& limits = c.locks->limits();
  std::string text =
      why == LockRefusal::OwnerTooLarge
          ? fmt::format("lock refused: the owner is larger than {} bytes\n", limits.max_owner)
          : fmt::format(
                "lock refused: the locks held here are at their limit ({} locks or {} kB of lock "
                "data); unlock some or wait for them to expire\n",
                limits.max_locks, limits.max_bytes / 1024);
  http::Response resp;
  resp.status = 503;
  resp.headers.set("Content-Type", "text/plain; charset=utf-8");
  resp.body = http::string_body(std::move(text));
  return resp;
}

// Handles a LOCK without a body. The If header is the only place such a request names its lock, so
// its absence is a 400. The first token that is known, covers the path and can be renewed decides
// the answer.
Task<http::Response> refresh(Ctx& c, DavRequest& r, std::chrono::seconds timeout) {
  if (!r.has("if")) co_return status_response(400);
  auto outcome = co_await evaluate_if(c, r);
  if (!outcome) co_return status_response(400);
  if (!outcome->ok) co_return status_response(412);
  auto now = c.clock();
  for (const auto& t : outcome->tokens) {
    auto lock = c.locks->find(now, t);
    if (!lock) continue;
    // A lock applies to its own root and, unless its depth is zero, to what lies below: a deep
    // lock on /a covers /a/b, a zero-depth one only /a. do_unlock uses the same test.
    if (!(lock->details.root == r.path ||
          (!lock->details.zero_depth && lock->details.root.contains(r.path)))) {
      continue;
    }
    auto refreshed = c.locks->refresh(now, t, timeout);
    if (refreshed) co_return lock_answer(c, 200, *refreshed, false);
  }
  co_return precondition_response(412, "lock-token-matches-request-uri");
}

}  // namespace

Task<http::Response> do_lock(Ctx& c, DavRequest& r) {
  if (!c.locks) co_return co_await no_lock_store(c, r);
  auto depth = parse_depth(r, -1);
  if (!depth || *depth == 1) co_return status_response(400);
  auto timeout = clamp_timeout(parse_timeout(r.header("timeout")));
  auto body = co_await read_xml_body(c, r);
  if (body.failure) co_return std::move(*body.failure);
  if (!body.doc) co_return co_await refresh(c, r, timeout);

  const auto& info = *body.doc;
  if (!info.is(kDavNs, "lockinfo")) co_return status_response(400);
  const auto* scope = info.child(kDavNs, "lockscope");
  const auto* type = info.child(kDavNs, "locktype");
  if (!scope || !type || !type->child(kDavNs, "write")) co_return status_response(400);
  bool shared = scope->child(kDavNs, "shared") != nullptr;
  if (!shared && !scope->child(kDavNs, "exclusive")) co_return status_response(400);
  LockDetails details;
  details.root = r.path;
  details.timeout = timeout;
  details.zero_depth = *depth == 0;
  details.shared = shared;
  if (const auto* owner = info.child(kDavNs, "owner")) details.owner_xml = inner_xml(*owner);

  auto meta = co_await c.fs->metadata(r.path);
  if (!meta && meta.error().code() != FsErrc::NotFound) {
    co_return error_response(meta.error(), "metadata", r.path);
  }
  bool exists = meta.ok();
  if (!exists) {
    auto parent = co_await c.fs->metadata(r.path.parent());
    if (!parent || !parent->is_dir) co_return status_response(409);
  }
  auto outcome = co_await evaluate_if(c, r);
  if (!outcome) co_return status_response(400);
  if (!outcome->ok) co_return status_response(412);
  if (!exists) {
    // A new empty resource takes a member place in the parent.
    if (auto locked = check_locks(c, outcome->tokens, r.path, false, true))
      co_return std::move(*locked);
  }

  auto now = c.clock();
  auto created = c.locks->create(now, std::move(details));
  if (created.refused != LockRefusal::None) co_return refused(c, created.refused);
  if (!created.lock) {
    std::string inner;
    for (const auto& l : created.conflicts) {
      inner += "<D:href>" + xml_escape(c.href(l.details.root, false)) + "</D:href>";
    }
    co_return precondition_response(423, "no-conflicting-lock", inner);
  }
  if (!exists) {
    // Locking an unmapped URL makes an empty resource (RFC 4918 section 7.3).
    OpenOptions o;
    o.write = true;
    o.create = true;
    auto file = co_await c.fs->open(r.path, o);
    FsResult<void> done;
    if (file) done = co_await (*file)->commit();
    if (!file || !done) {
      c.locks->unlock(now, created.lock->token);
      co_return error_response(file ? done.error() : file.error(), "open", r.path);
    }
    file->reset();
    // Remembered so the empty resource can go with the lock if nobody
    // writes to it before the lock expires.
    if (auto made = co_await c.fs->symlink_metadata(r.path)) {
      c.locks->mark_lock_null(now, created.lock->token, etag_of(*made));
    }
  }
  co_return lock_answer(c, exists ? 200 : 201, *created.lock, true);
}

// Deletes the empty files that do_lock made, but only where no lock covers the path now and the
// file is still as LOCK left it. Whatever fails a check is left in place.
Task<void> remove_abandoned_lock_nulls(Ctx& c) {
  auto now = c.clock();
  for (const auto& gone : c.locks->take_abandoned(now)) {
    // Someone locked it again or wrote to it: it is a resource now.
    if (!c.locks->covering(now, gone.path).empty()) continue;
    auto meta = co_await c.fs->symlink_metadata(gone.path);
    // symlink_metadata looks at the entry itself, so a link put there since is not mistaken for
    // the file. An empty file with another tag was touched after the LOCK and stays.
    if (!meta || meta->is_dir || meta->is_symlink || meta->length != 0 ||
        etag_of(*meta) != gone.etag) {
      continue;
    }
    auto removed = co_await c.fs->remove_file(gone.path);
    if (!removed) {
      TARN_DEBUG(kLogTarget, "expired lock-null {}: {}", gone.path, removed.error().to_string());
    }
  }
}

Task<http::Response> do_unlock(Ctx& c, DavRequest& r) {
  if (!c.locks) co_return co_await no_lock_store(c, r);
  auto header = r.header("lock-token");
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  if (header.size() < 3 || header.front() != '<' || header.back() != '>') {
    co_return status_response(400);
  }
  auto token = header.substr(1, header.size() - 2);
  auto now = c.clock();
  auto lock = c.locks->find(now, token);
  if (!lock || !(lock->details.root == r.path ||
                 (!lock->details.zero_depth && lock->details.root.contains(r.path)))) {
    co_return precondition_response(409, "lock-token-matches-request-uri");
  }
  c.locks->unlock(now, token);
  co_return status_response(204);
}

}  // namespace tarn::dav
