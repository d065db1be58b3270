// What the method files of the handler share.
#pragma once

#include "tarn/dav/handler.hpp"

#include "xml.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarn::dav {

inline constexpr std::string_view kLogTarget = "tarn_dav::handler";

struct DavHandler::Context : std::enable_shared_from_this<DavHandler::Context> {
  std::shared_ptr<FileSystem> fs;
  std::shared_ptr<LockStore> locks;
  DavPath prefix;
  std::function<LockClock::time_point()> now;
  std::size_t max_xml_body;
  std::size_t index_sort_limit;
  std::shared_ptr<MemoryBudget> index_budget;
  bool index_actions;

  LockClock::time_point clock() const { return now ? now() : LockClock::now(); }
  // The href of a resource: prefix and path, percent-encoded, with a
  // trailing "/" for a collection.
  std::string href(const DavPath& path, bool collection) const;
};
using Ctx = DavHandler::Context;

// A request whose path has been checked and stripped of the prefix.
struct DavRequest {
  http::Request& http;
  DavPath path;
  bool trailing_slash = false;
  // A COPY's or MOVE's Destination as parsed with the target, not yet
  // placed in a tree (in_tree); null for a request made up inside.
  const std::optional<UrlRef>* destination = nullptr;
  std::string_view header(std::string_view name) const {
    auto v = http.headers.get(name);
    return v ? *v : std::string_view();
  }
  bool has(std::string_view name) const { return http.headers.contains(name); }
};

// The outcome of the If header: true or false, and the lock tokens it
// submitted (those of lists that held).
struct IfOutcome {
  bool ok = true;
  std::vector<std::string> tokens;
};

// ---- the methods (handler.cpp)
// What a resource is, for the methods it allows: Any when that is not
// known, or nothing is there.
enum class Resource { Any, File, Collection };
// The Allow field (RFC 9110 section 10.2.1): the methods the handler
// serves, from the list it dispatches by, less what the file system does
// not take (its abilities(): MKCOL, COPY and MOVE), LOCK and UNLOCK
// without a lock store, MKCOL where something is (RFC 4918 section 9.3.1)
// and PUT on a collection.
std::string allow_field(const FsAbilities& can, bool locks, Resource what = Resource::Any);
// The Allow field of `what` in c's tree.
inline std::string allow_field(const Ctx& c, Resource what) {
  return allow_field(c.fs->abilities(), c.locks != nullptr, what);
}
inline Resource resource_of(const FsResult<Metadata>& meta) {
  if (!meta) return Resource::Any;
  return meta->is_dir ? Resource::Collection : Resource::File;
}

// ---- responses (response.cpp)
// An empty answer, or for an error its status line as plain text and,
// when given, a short reason after it ("403 Forbidden: ...").
http::Response status_response(int status, std::string_view reason = {});
http::Response error_response(const FsError& error, std::string_view what, const DavPath& path);
http::Response xml_response(int status, std::string body);
// 423 or 403/409 with a precondition element of RFC 4918 section 16.
http::Response precondition_response(int status, std::string_view element,
                                     std::string_view inner = {});
// A member a tree walk could not delete or copy: its href, the status and,
// when the file system gave one, the reason.
struct TreeFailure {
  std::string href;
  int status = 0;
  std::string reason;
};
using TreeFailures = std::vector<TreeFailure>;
// A multistatus of statuses, one per href, each with its reason as the
// response's description.
std::string multistatus_of(const TreeFailures& entries);
std::string status_line(int status);

// ---- conditions (conditions.cpp)
// Evaluates the If header against the lock store and entity tags. A
// malformed header is answered 400.
// A resource tag outside c's prefix is looked for in `other`'s, when given
// (the destination's handler of a COPY or MOVE between two of them).
Task<FsResult<IfOutcome>> evaluate_if(Ctx& c, DavRequest& r, Ctx* other = nullptr);
// Checks that every lock on `path` (and with `members` those below it, and
// with `parent` those on its parent collection) has its token among
// `tokens`; otherwise the 423 response.
std::optional<http::Response> check_locks(Ctx& c, const std::vector<std::string>& tokens,
                                          const DavPath& path, bool members, bool parent);
// If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since (RFC 9110
// section 13). `meta` is null when the resource does not exist.
std::optional<http::Response> check_http_conditions(DavRequest& r, const Metadata* meta,
                                                    bool read_method);
// The If header and the locks, in that order, for a method that writes.
Task<std::optional<http::Response>> check_write(Ctx& c, DavRequest& r, const DavPath& path,
                                                bool members, bool parent,
                                                std::vector<std::string>* tokens_out = nullptr);

// ---- request pieces (request.cpp)
// Depth: 0, 1 or infinity (-1); `fallback` when absent; nothing when bad.
std::optional<int> parse_depth(DavRequest& r, int fallback);
// Reads a request body of at most c.max_xml_body bytes (413 above it).
Task<FsResult<std::string>> read_small_body(Ctx& c, DavRequest& r);
// The request body parsed as XML: no document when it is empty, a failure
// response when it is too large (413), unreadable or malformed (400).
struct XmlBody {
  std::optional<XmlElement> doc;
  std::optional<http::Response> failure;
};
Task<XmlBody> read_xml_body(Ctx& c, DavRequest& r);
// A Destination or an If header's resource tag, placed in c's tree: its
// path below the prefix, or why it has none.
enum class RefProblem { Bad, OtherHost, OutsidePrefix };
struct InTree {
  std::optional<DavPath> path;
  RefProblem problem = RefProblem::Bad;
};
InTree in_tree(const Ctx& c, const UrlRef& ref);

// ---- helpers (util.cpp)
std::string http_date(SystemTime t);
std::optional<SystemTime> parse_http_date(std::string_view s);
std::string iso8601(SystemTime t);
std::string_view content_type_for(std::string_view name);

// ---- methods
Task<http::Response> do_options(Ctx& c, DavRequest& r);
Task<http::Response> do_get(Ctx& c, DavRequest& r, bool head);
Task<http::Response> do_put(Ctx& c, DavRequest& r);
Task<http::Response> do_delete(Ctx& c, DavRequest& r);
Task<http::Response> do_mkcol(Ctx& c, DavRequest& r);
// `dest` is the handler the Destination lies under, when not c itself.
Task<http::Response> do_copy_move(Ctx& c, DavRequest& r, bool move, Ctx* dest = nullptr);
Task<http::Response> do_propfind(Ctx& c, DavRequest& r);
Task<http::Response> do_proppatch(Ctx& c, DavRequest& r);
Task<http::Response> do_lock(Ctx& c, DavRequest& r);
Task<http::Response> do_unlock(Ctx& c, DavRequest& r);
// Removes the empty resources that LOCK made whose locks expired, when
// they are still empty and unchanged.
Task<void> remove_abandoned_lock_nulls(Ctx& c);

// ---- tree walks (tree.cpp)
// Neither walk enters a folder it is already inside of (by identity, so
// links and bind mounts count) nor, copying, the copy it makes: such a
// member is reported as 508 Loop Detected.
//
// Deletes a resource (`meta` without following a link) and, for a
// collection, everything below it; links go by themselves. Members that
// fail are listed with their statuses; their ancestors are left.
Task<TreeFailures> delete_tree(Ctx& c, const DavPath& path, const Metadata& meta);
// Copies `from` in c's tree (described by `meta`) to `to` in d's, which
// must not exist; with `deep` the members too, following links. Within one
// file system each resource is copied by it; between two, a file's content
// streams from one to the other and its dead properties follow, and with
// `keep_times` (a move) files keep their modification times. With
// `top_made` the folder `to` exists already (a staged tree's root) and
// takes only the dead properties. `fence` is the root folder of d's tree
// when d's file system is another one: a folder of the source that is it
// (a mount inside the folder being copied) is reported as 508, as the
// walk cannot see the copy it makes from there.
Task<TreeFailures> copy_tree(Ctx& c, Ctx& d, const DavPath& from, const DavPath& to,
                             const Metadata& meta, bool deep, bool keep_times,
                             bool top_made = false, std::optional<FileId> fence = std::nullopt);
// Whether a walk from the collection `path` (described by `meta`) would
// meet a folder `levels` or more below it (the top at 0), entering folders
// as the walks do: links followed only with `follow_links`, never a folder
// it is inside of nor `fence`. Lists, changes nothing; a listing that fails
// is the walk's to report. DELETE and COPY ask it first, so that a tree
// deeper than kMaxDeleteDepth or kMaxCopyDepth is refused whole, not
// walked part-way.
Task<bool> nests_deeper(Ctx& c, const DavPath& path, const Metadata& meta, int levels,
                        bool follow_links, std::optional<FileId> fence = std::nullopt);
// Why such a tree is refused (507).
std::string too_deep_reason(int levels);
// Whether one of the path ancestors of `path` is the folder `folder`
// (links followed): the path lies inside it whatever its text says.
Task<bool> lies_within(Ctx& c, const DavPath& path, const FileId& folder);

// ---- properties (props.cpp)
// The lockdiscovery content for `path`.
std::string lockdiscovery_xml(Ctx& c, const DavPath& path);
std::string activelock_xml(Ctx& c, const ActiveLock& lock);

}  // namespace tarn::dav
