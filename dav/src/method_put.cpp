// PUT: the body streams to the file system; without Content-Range the new
// content replaces the old only once it arrived whole.
#include "handler_impl.hpp"
#include "tarn/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace tarn::dav {

namespace {

struct ContentRange {
  std::uint64_t first;
  std::uint64_t last;
};

// "bytes first-last/length" or "bytes first-last/*" (RFC 9110 section
// 14.4); anything else is refused.
std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  // More than 19 digits is no offset in any file; such a header is not
  // taken.
  auto num = [](std::string_view s, std::uint64_t& n) {
    auto v = s.size() > 19 ? std::nullopt : parse_decimal<std::uint64_t>(s);
    if (v) n = *v;
    return v.has_value();
  };
  ContentRange r{};
  if (!num(v.substr(0, dash), r.first) || !num(v.substr(dash + 1, slash - dash - 1), r.last)) {
    return std::nullopt;
  }
  if (r.last < r.first) return std::nullopt;
  auto total = v.substr(slash + 1);
  std::uint64_t length = 0;
  if (total != "*" && (!num(total, length) || r.last >= length)) return std::nullopt;
  return r;
}

constexpr std::string_view kNoFolder = "the folder to put it in does not exist";

// "X-OC-Mtime": the modification time a sync client asks for, in seconds
// since 1970, a fraction allowed ("1700000000" or "1700000000.5"), and
// before 1970 with a minus sign. A time the clock cannot hold is no
// file's and is taken as malformed, like text that is no number: the
// clock counts nanoseconds since 1970 in 64 bits on Linux (1677 to 2262),
// and a conversion past that wraps round to another century. Years
// before 1 and after 9999 have no HTTP date.
std::optional<SystemTime> parse_oc_mtime(std::string_view v) {
  using std::chrono::seconds;
  using Ticks = SystemTime::duration;
  constexpr std::int64_t kEarliest = -62135596800;  // 0001-01-01 00:00:00 UTC
  constexpr std::int64_t kLatest = 253402300799;    // 9999-12-31 23:59:59 UTC
  // Whole seconds the clock holds either side of 1970 (its negative side
  // reaches one tick further, which is of no use here).
  constexpr std::int64_t kClockMost = std::chrono::floor<seconds>(Ticks::max()).count();
  bool negative = v.starts_with('-');
  if (negative) v.remove_prefix(1);
  auto dot = v.find('.');
  std::string_view whole = v.substr(0, dot);
  // More than 12 digits is past the year 9999 whatever they say, and no
  // sum below can overflow.
  auto magnitude = whole.size() > 12 ? std::nullopt : parse_decimal<std::uint64_t>(whole);
  if (!magnitude) return std::nullopt;
  auto s = static_cast<std::int64_t>(*magnitude);
  if (s > (negative ? -kEarliest : kLatest) || s > kClockMost) return std::nullopt;
  std::int64_t nanos = 0;
  if (dot != std::string_view::npos) {
    std::string_view frac = v.substr(dot + 1);
    auto digits = frac.size() > 9 ? std::nullopt : parse_decimal<std::uint64_t>(frac);
    if (!digits) return std::nullopt;
    nanos = static_cast<std::int64_t>(*digits);
    for (std::size_t i = frac.size(); i < 9; ++i) nanos *= 10;
  }
  // Both parts fit on their own (s is at most the clock's whole seconds);
  // only their sum may not.
  Ticks w = std::chrono::duration_cast<Ticks>(seconds(s));
  Ticks f = std::chrono::duration_cast<Ticks>(std::chrono::nanoseconds(nanos));
  if (f > Ticks::max() - w) return std::nullopt;
  Ticks since = w + f;
  return SystemTime(negative ? -since : since);
}

// What a PUT leaves free at least: the larger of the two. An upload that
// fills the disk to its last block makes every other writer of the device
// fail meanwhile (its apps' databases, the system's logs, this daemon's
// own), and the file system itself needs room for what it writes beside
// the data (the new file's extent tree and journal, the old one's blocks
// until the new one replaces it). 16 MiB covers that on a small disk; on a
// large one 0.2% (128 MiB of 64 GB) keeps room in step with the many
// more writers such a device has, while a nearly full device still takes
// files up to what it holds less that.
constexpr std::uint64_t kSpaceMarginLeast = 16u << 20;
constexpr std::uint64_t kSpaceMarginDivisor = 500;

// Refuses (507) a PUT whose announced size does not fit in the free space
// less the margin, before anything is written. The size is the body's
// Content-Length, or what Finder announces for a chunked upload
// (X-Expected-Entity-Length); a body of unknown length is not checked here
// and fails with 507 when the disk fills. A partial upload counts only what
// it adds past the end of the file. When the file system tells no free
// space, nothing is refused.
Task<std::optional<http::Response>> check_space(Ctx& c, DavRequest& r,
                                                const std::optional<ContentRange>& range,
                                                std::uint64_t old_length) {
  std::optional<std::uint64_t> size = r.http.body ? r.http.body->length() : std::nullopt;
  if (!size) {
    if (auto expected = r.http.headers.get("x-expected-entity-length"))
      size = parse_decimal<std::uint64_t>(*expected);
  }
  if (!size) co_return std::nullopt;
  // A staged upload holds its whole size beside the old file until it
  // replaces it; a partial one writes in place.
  std::uint64_t adds = *size;
  if (range) adds = range->last + 1 > old_length ? range->last + 1 - old_length : 0;
  if (adds == 0) co_return std::nullopt;
  auto quota = co_await c.fs->quota(r.path);
  if (!quota || !quota->available) co_return std::nullopt;
  std::uint64_t disk = quota->used + *quota->available;
  std::uint64_t margin = std::max(kSpaceMarginLeast, disk / kSpaceMarginDivisor);
  std::uint64_t usable = *quota->available > margin ? *quota->available - margin : 0;
  if (adds <= usable) co_return std::nullopt;
  TARN_DEBUG(kLogTarget, "PUT {}: {} bytes refused, {} free", r.path, adds, *quota->available);
  co_return status_response(507, "the device has not enough free space for this file");
}

// Each write is a trip to the blocking pool, so the body is gathered into
// pieces of this size first: a tunnel delivers it about 60 KiB at a time.
constexpr std::size_t kChunk = 256 * 1024;

// Copies the request body into `file`; the number of bytes, or the failure
// response.
Task<std::variant<std::uint64_t, http::Response>> pump(DavRequest& r, File& file,
                                                       std::optional<std::uint64_t> limit) {
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
  std::uint64_t total = 0;
  for (bool end = false; !end;) {
    std::size_t filled = 0;
    while (filled < kChunk) {
      auto n = co_await r.http.body->read(std::span(buf.get() + filled, kChunk - filled));
      if (!n) {
        TARN_DEBUG(kLogTarget, "PUT {}: body broke off: {}", r.path, n.error().to_string());
        co_return status_response(400);
      }
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
      total += *n;
      if (limit && total > *limit) co_return status_response(400);
    }
    if (filled == 0) break;
    auto w = co_await file.write(std::span<const std::uint8_t>(buf.get(), filled));
    if (!w) co_return error_response(w.error(), "write", r.path);
  }
  co_return total;
}

}  // namespace

Task<http::Response> do_put(Ctx& c, DavRequest& r) {
  auto meta = co_await c.fs->metadata(r.path);
  if (!meta && meta.error().code() != FsErrc::NotFound) {
    co_return error_response(meta.error(), "metadata", r.path);
  }
  bool exists = meta.ok();
  if ((exists && meta->is_dir) || r.path.is_root()) {
    auto resp = status_response(405, "a folder cannot be written as a file");
    resp.headers.set("Allow", allow_field(c, Resource::Collection));
    co_return resp;
  }
  if (!exists) {
    auto parent = co_await c.fs->metadata(r.path.parent());
    if (!parent || !parent->is_dir) co_return status_response(409, kNoFolder);
  }
  if (auto cond = check_http_conditions(r, exists ? &*meta : nullptr, false))
    co_return std::move(*cond);
  if (auto refused = co_await check_write(c, r, r.path, false, !exists))
    co_return std::move(*refused);

  std::optional<ContentRange> range;
  if (auto cr = r.http.headers.get("content-range")) {
    range = parse_content_range(*cr);
    if (!range) co_return status_response(400);
  }
  if (auto refused = co_await check_space(c, r, range, exists ? meta->length : 0)) {
    co_return std::move(*refused);
  }

  OpenOptions o;
  o.write = true;
  o.create = true;
  std::optional<std::uint64_t> limit;
  if (range) {
    limit = range->last - range->first + 1;
  } else {
    o.truncate = true;
    o.staged = true;
  }
  auto file = co_await c.fs->open(r.path, o);
  if (!file) {
    if (file.error().code() == FsErrc::NotFound) co_return status_response(409, kNoFolder);
    co_return error_response(file.error(), "open", r.path);
  }
  if (range) {
    auto s = co_await (*file)->seek(range->first);
    if (!s) {
      // A file system that cannot write at an offset cannot take a partial
      // upload; refusing beats truncating the file to the range.
      co_return status_response(s.error().code() == FsErrc::NotImplemented ? 400
                                                                           : s.error().status());
    }
  }
  auto pumped = co_await pump(r, **file, limit);
  if (auto* failed = std::get_if<http::Response>(&pumped)) co_return std::move(*failed);
  if (range && std::get<std::uint64_t>(pumped) != *limit) co_return status_response(400);
  auto committed = co_await (*file)->commit();
  if (!committed) co_return error_response(committed.error(), "commit", r.path);
  file->reset();

  auto resp = status_response(exists ? 204 : 201);
  // Sync clients (ownCloud's and Nextcloud's protocol, rclone with those
  // vendors) send the source's modification time, and upload everything
  // again at the next sync unless it is kept and they are told so. Told
  // only when the file system really holds it: some clamp what they cannot
  // store.
  std::optional<SystemTime> asked;
  if (auto oc = r.http.headers.get("x-oc-mtime")) {
    asked = parse_oc_mtime(*oc);
    if (asked) {
      auto set = co_await c.fs->set_modified(r.path, *asked);
      if (!set) {
        TARN_DEBUG(kLogTarget, "PUT {}: X-OC-Mtime not kept: {}", r.path, set.error().to_string());
        asked.reset();
      }
    }
  }
  if (auto after = co_await c.fs->metadata(r.path)) {
    resp.headers.set("ETag", etag_of(*after));
    resp.headers.set("Last-Modified", http_date(after->modified));
    using std::chrono::floor;
    using std::chrono::seconds;
    if (asked && floor<seconds>(after->modified) == floor<seconds>(*asked)) {
      resp.headers.set("X-OC-Mtime", "accepted");
    }
  }
  co_return resp;
}

}  // namespace tarn::dav
