// PROPFIND (streamed) and PROPPATCH (all or nothing).
#include "props.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tarn::dav {

namespace {

// The root element stays open until kMultistatusTail is added; PropfindBody and do_proppatch both
// put their responses between the two.
constexpr std::string_view kMultistatusHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
constexpr std::string_view kMultistatusTail = "</D:multistatus>\n";

// Reads the request into a query; none when the body is not a PROPFIND.
std::optional<PropQuery> parse_propfind(const std::optional<XmlElement>& doc) {
  PropQuery query;
  if (!doc) return query;  // an empty body asks for allprop
  if (!doc->is(kDavNs, "propfind")) return std::nullopt;
  // Exactly one of allprop, propname and prop must appear. None, two different ones or the same
  // one twice yield no query, which do_propfind answers with 400; unknown elements are ignored.
  int kinds = 0;
  for (const auto* e : doc->elements()) {
    if (e->is(kDavNs, "allprop")) {
      query.kind = PropQuery::AllProp;
      ++kinds;
    } else if (e->is(kDavNs, "propname")) {
      query.kind = PropQuery::PropNames;
      ++kinds;
    } else if (e->is(kDavNs, "prop")) {
      query.kind = PropQuery::Prop;
      ++kinds;
      for (const auto* p : e->elements()) query.props.push_back(PropName{p->ns, p->name});
    }
  }
  if (kinds != 1) return std::nullopt;
  // include only adds to allprop. Its names land in the same list as those of prop, so wants_quota
  // sees them too.
  if (query.kind == PropQuery::AllProp) {
    if (const auto* inc = doc->child(kDavNs, "include")) {
      for (const auto* p : inc->elements()) query.props.push_back(PropName{p->ns, p->name});
    }
  }
  return query;
}

// Looks only at properties asked for by name, so a plain allprop or propname never causes a quota
// lookup.
bool wants_quota(const PropQuery& query) {
  for (const auto& n : query.props) {
    auto id = live_prop(n);
    if (id == LiveProp::QuotaAvailable || id == LiveProp::QuotaUsed) return true;
  }
  return false;
}

// The multistatus of a PROPFIND, produced entry by entry as the server
// pulls it: a folder of any size never sits in memory as one document.
class PropfindBody final : public http::Body {
 public:
  PropfindBody(std::shared_ptr<Ctx> c, PropQuery query, DavPath path, Metadata meta,
               std::unique_ptr<DirStream> dir, bool have_props, std::optional<Quota> quota)
      : c_(std::move(c)),
        query_(std::move(query)),
        path_(std::move(path)),
        meta_(std::move(meta)),
        dir_(std::move(dir)),
        have_props_(have_props),
        quota_(std::move(quota)) {}

  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    // Fill in batches of roughly the reader's buffer, so each pull costs
    // one pass over a few dozen entries.
    std::size_t want = std::max<std::size_t>(buf.size(), 16 * 1024);
    while (out_.size() - pos_ < want && !done_) co_await produce();
    // The batch can exceed the caller's buffer, and the rest waits in out_: with 20000 bytes ready
    // and room for 4096, 15904 stay for the next read. For a non-empty buffer n is 0 only once
    // done_ is set and all was sent, which ends the body.
    std::size_t n = std::min(buf.size(), out_.size() - pos_);
    std::memcpy(buf.data(), out_.data() + pos_, n);
    pos_ += n;
    // Drop what was sent, so the buffer holds about one batch, never the
    // whole answer.
    out_.erase(0, pos_);
    // The erase shifted the unsent bytes to the front, so the offset must start at 0 again.
    pos_ = 0;
    co_return n;
  }

 private:
  Task<void> produce() {
    // The first call writes the head and the entry of the requested resource; each later call
    // handles at most one child. One call may therefore add nothing, and read keeps calling until
    // it has enough or done_ is set.
    if (!started_) {
      started_ = true;
      out_ += kMultistatusHead;
      EntryInfo e{*c_, path_, meta_, have_props_, quota_};
      co_await write_entry(query_, e, out_);
      if (!dir_) finish();
      co_return;
    }
    auto next = co_await dir_->next();
    // The end of the listing and an error in it both close the document. The 207 status has been
    // chosen by then, so a failure can only be logged, and the client gets well-formed XML with
    // the entries so far.
    if (!next || !*next) {
      if (!next) TARN_WARN(kLogTarget, "listing {} broke off: {}", path_, next.error().to_string());
      finish();
      co_return;
    }
    auto child = path_.join((*next)->name);
    // A name that forms no valid path is left out; done_ stays false, so the next call goes on
    // with the following entry.
    if (!child) co_return;
    // have_props_ and quota_ were determined once for the requested path and serve every child.
    EntryInfo e{*c_, *child, (*next)->meta, have_props_, quota_, &(*next)->props};
    co_await write_entry(query_, e, out_);
  }

  // Setting done_ stops the loop in read, so the tail is written once and the listing is not asked
  // again.
  void finish() {
    out_ += kMultistatusTail;
    done_ = true;
  }

  std::shared_ptr<Ctx> c_;
  PropQuery query_;
  DavPath path_;
  Metadata meta_;
  std::unique_ptr<DirStream> dir_;
  bool have_props_;
  std::optional<Quota> quota_;
  std::string out_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

Task<http::Response> do_propfind(Ctx& c, DavRequest& r) {
  // A missing Depth header counts as infinity and meets the same refusal as an explicit one.
  auto depth = parse_depth(r, -1);
  if (!depth) co_return status_response(400);
  if (*depth == -1) {
    // RFC 4918 section 9.1: a server may refuse Depth infinity; the whole
    // tree of a device is never worth one answer.
    co_return precondition_response(403, "propfind-finite-depth");
  }
  auto body = co_await read_xml_body(c, r);
  if (body.failure) co_return std::move(*body.failure);
  auto query = parse_propfind(body.doc);
  if (!query) co_return status_response(400);
  auto meta = co_await c.fs->metadata(r.path);
  if (!meta) co_return error_response(meta.error(), "metadata", r.path);
  std::unique_ptr<DirStream> dir;
  // For depth 0, or depth 1 on a file, dir stays null and the body ends after the first entry.
  if (*depth == 1 && meta->is_dir) {
    ListOptions lo;
    // Stored properties are requested with the listing only when the query needs them.
    lo.props = needs_dead_props(*query);
    auto listing = co_await c.fs->read_dir(r.path, lo);
    // This is the last point where a listing failure can have a status of its own; once the body
    // streams, the answer is already a 207.
    if (!listing) co_return error_response(listing.error(), "read_dir", r.path);
    dir = std::move(*listing);
  }
  bool have_props = co_await c.fs->have_props(r.path);
  std::optional<Quota> quota;
  if (wants_quota(*query)) {
    // A failed quota lookup does not fail the request; `quota` just stays empty.
    if (auto q = co_await c.fs->quota(r.path)) quota = *q;
  }
  http::Response resp;
  resp.status = 207;
  resp.headers.set("Content-Type", "application/xml; charset=utf-8");
  resp.body = std::make_unique<PropfindBody>(c.shared_from_this(), std::move(*query), r.path,
                                             std::move(*meta), std::move(dir), have_props,
                                             std::move(quota));
  co_return resp;
}

namespace {

constexpr std::string_view kMsNs = "urn:schemas-microsoft-com:";

// Writes one group of names that share a status, without values. An empty list writes nothing, so
// callers need not check for one.
void propstat(std::string& out, const std::vector<PropName>& names, int status) {
  if (names.empty()) return;
  out += "<D:propstat><D:prop>";
  for (const auto& n : names) write_prop_name(out, n);
  out += "</D:prop><D:status>" + status_line(status) + "</D:status></D:propstat>";
}

}  // namespace

Task<http::Response> do_proppatch(Ctx& c, DavRequest& r) {
  auto body = co_await read_xml_body(c, r);
  if (body.failure) co_return std::move(*body.failure);
  if (!body.doc || !body.doc->is(kDavNs, "propertyupdate")) co_return status_response(400);
  std::vector<PropChange> changes;
  for (const auto* op : body.doc->elements()) {
    bool set = op->is(kDavNs, "set");
    if (!set && !op->is(kDavNs, "remove")) continue;
    for (const auto* prop : op->elements()) {
      if (!prop->is(kDavNs, "prop")) continue;
      for (const auto* p : prop->elements()) {
        PropChange ch{PropName{p->ns, p->name}, std::nullopt};
        if (set) ch.xml = inner_xml(*p);
        changes.push_back(std::move(ch));
      }
    }
  }
  if (changes.empty()) co_return status_response(400);
  auto meta = co_await c.fs->metadata(r.path);
  if (!meta) co_return error_response(meta.error(), "metadata", r.path);
  if (auto refused = co_await check_write(c, r, r.path, false, false))
    co_return std::move(*refused);

  std::vector<PropName> protected_names, others;
  for (const auto& ch : changes) {
    (live_prop(ch.name) ? protected_names : others).push_back(ch.name);
  }
  std::string out(kMultistatusHead);
  out += "<D:response><D:href>";
  xml_escape_into(out, c.href(r.path, meta->is_dir));
  out += "</D:href>";
  if (!protected_names.empty()) {
    // One refusal fails the whole request (RFC 4918 section 9.2).
    propstat(out, protected_names, 403);
    propstat(out, others, 424);
  } else if (!co_await c.fs->have_props(r.path)) {
    propstat(out, others, 403);
  } else {
    std::optional<SystemTime> mtime, atime;
    for (const auto& ch : changes) {
      if (ch.name.ns != kMsNs || !ch.xml) continue;
      // Windows sends the times of a file it just uploaded; keep the
      // modification time it asks for.
      if (ch.name.name == "Win32LastModifiedTime") mtime = parse_http_date(*ch.xml);
      if (ch.name.name == "Win32LastAccessTime") atime = parse_http_date(*ch.xml);
    }
    auto applied = co_await c.fs->patch_props(r.path, std::move(changes));
    if (applied) {
      if (mtime) (void)co_await c.fs->set_modified(r.path, *mtime);
      if (atime) (void)co_await c.fs->set_accessed(r.path, *atime);
    } else {
      TARN_DEBUG(kLogTarget, "PROPPATCH {}: {}", r.path, applied.error().to_string());
    }
    propstat(out, others, applied ? 200 : applied.error().status());
  }
  out += "</D:response>";
  out += kMultistatusTail;
  co_return xml_response(207, std::move(out));
}

}  // namespace tarn::dav
