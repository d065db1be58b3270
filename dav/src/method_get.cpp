// OPTIONS, GET and HEAD; GET on a collection answers an HTML index.
#include "handler_impl.hpp"
#include "index.hpp"
#include "tarn/base/text.hpp"
#include "tarn/dav/index_page.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tarn::dav {

namespace {

// A file's content, or a range of it, read as the server pulls it.
class FileBody final : public http::Body {
 public:
  FileBody(std::unique_ptr<File> file, std::uint64_t length)
      : file_(std::move(file)), left_(length) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (left_ == 0 || buf.empty()) co_return std::size_t{0};
    if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
    auto n = co_await file_->read(buf);
    if (!n)
      co_return Error::custom(ErrorKind::Other, "failed to read file: " + n.error().to_string());
    if (*n == 0) co_return Error::custom(ErrorKind::UnexpectedEof, "file shrank while being sent");
    left_ -= *n;
    co_return *n;
  }
  std::optional<std::uint64_t> length() const override { return left_; }

 private:
  std::unique_ptr<File> file_;
  std::uint64_t left_;
};

// Both ends are inclusive, so the byte count is last - first + 1.
struct Range {
  std::uint64_t first;
  std::uint64_t last;
};
// do_get serves the whole content with 200 on None, the slice with 206 on Ok, and answers 416 on
// Unsatisfiable. `out` is written only for Ok.
enum class RangeResult { None, Ok, Unsatisfiable };

// A single byte range (RFC 9110 section 14.1.2). Several ranges, or a
// header we do not understand, serve the whole content.
RangeResult parse_range(std::string_view v, std::uint64_t size, Range& out) {
  if (!v.starts_with("bytes=")) return RangeResult::None;
  v.remove_prefix(6);
  if (v.find(',') != std::string_view::npos) return RangeResult::None;
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  // More than 19 digits is no offset in any file; such a header is not
  // taken.
  auto num = [](std::string_view s, std::uint64_t& n) {
    // Nineteen nines still fit in 64 unsigned bits, so the length check rules out overflow before
    // parsing. On failure n keeps its old value.
    auto v = s.size() > 19 ? std::nullopt : parse_decimal<std::uint64_t>(s);
    if (v) n = *v;
    return v.has_value();
  };
  std::uint64_t a = 0, b = 0;
  auto first = v.substr(0, dash);
  auto last = v.substr(dash + 1);
  // The suffix form counts from the end: "bytes=-500" of 1000 bytes gives 500-999, and of 200
  // bytes gives 0-199, because the count is capped at the size.
  if (first.empty()) {
    if (!num(last, b)) return RangeResult::None;
    if (b == 0 || size == 0) return RangeResult::Unsatisfiable;
    out = {size - std::min(b, size), size - 1};
    return RangeResult::Ok;
  }
  if (!num(first, a)) return RangeResult::None;
  if (last.empty()) {
    // For an empty file b is only a placeholder that avoids wrapping size - 1; the check of a
    // against size then reports Unsatisfiable.
    b = size == 0 ? 0 : size - 1;
  } else if (!num(last, b) || b < a) {
    return RangeResult::None;
  }
  // This also catches size 0, so size - 1 on the next line cannot wrap. An end beyond the file is
  // cut: "bytes=900-2000" of 1000 bytes becomes 900-999.
  if (a >= size) return RangeResult::Unsatisfiable;
  out = {a, std::min(b, size - 1)};
  return RangeResult::Ok;
}

}  // namespace

Task<http::Response> do_options(Ctx& c, DavRequest&) {
  http::Response r;
  r.status = 200;
  // What the tree offers, whatever the path, locks included: clients ask
  // OPTIONS once, of the URL they connect to (the daemon's root view, which
  // holds no locks itself), and take its answer for everything below it;
  // macOS mounts a tree without class 2 read-only.
  r.headers.set("DAV", "1, 2");
  r.headers.set("MS-Author-Via", "DAV");
  r.headers.set("Allow", allow_field(c.fs->abilities(), true));
  r.headers.set("Accept-Ranges", "bytes");
  r.headers.set("Content-Length", "0");
  co_return r;
}

Task<http::Response> do_get(Ctx& c, DavRequest& r, bool head) {
  // GET opens the file together with asking its metadata: one trip to the
  // disk for a small file.
  FsResult<Metadata> meta = FsErrc::NotFound;
  std::unique_ptr<File> file;
  if (head) {
    meta = co_await c.fs->metadata(r.path);
  } else {
    auto target = co_await c.fs->open_read(r.path);
    if (target) {
      meta = std::move(target->meta);
      file = std::move(target->file);
    } else {
      meta = std::move(target).error();
    }
  }
  if (!meta) co_return error_response(meta.error(), "metadata", r.path);
  auto outcome = co_await evaluate_if(c, r);
  if (!outcome) co_return status_response(400);
  if (!outcome->ok) co_return status_response(412);
  if (auto cond = check_http_conditions(r, &*meta, true)) co_return std::move(*cond);

  http::Response resp;
  resp.status = 200;
  resp.headers.set("Last-Modified", http_date(meta->modified));
  resp.headers.set("ETag", etag_of(*meta));
  if (meta->is_dir) {
    resp.headers.set("Content-Type", "text/html; charset=utf-8");
    resp.headers.set(std::string(kIndexPageField), std::string(kIndexPageValue));
    if (head) co_return resp;
    auto dir = co_await c.fs->read_dir(r.path, ListOptions{});
    if (!dir) co_return error_response(dir.error(), "read_dir", r.path);
    // The body keeps the handler's context alive while it streams.
    resp.body = index_body(c.shared_from_this(), r.path, std::move(*dir));
    co_return resp;
  }

  resp.headers.set("Content-Type", std::string(content_type_for(r.path.name())));
  resp.headers.set("Accept-Ranges", "bytes");
  std::uint64_t size = meta->length;
  Range range{0, size == 0 ? 0 : size - 1};
  bool partial = false;
  if (auto rh = r.http.headers.get("range")) {
    bool use = true;
    if (auto ir = r.http.headers.get("if-range")) {
      if (ir->starts_with("\"") || ir->starts_with("W/")) {
        use = *ir == etag_of(*meta);
      } else {
        auto when = parse_http_date(*ir);
        use = when && std::chrono::time_point_cast<std::chrono::seconds>(meta->modified) ==
                          std::chrono::time_point_cast<std::chrono::seconds>(*when);
      }
    }
    if (use) {
      switch (parse_range(*rh, size, range)) {
        case RangeResult::None: break;
        case RangeResult::Ok: partial = true; break;
        case RangeResult::Unsatisfiable: {
          auto bad = status_response(416);
          bad.headers.set("Content-Range", fmt::format("bytes */{}", size));
          co_return bad;
        }
      }
    }
  }
  std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  if (partial) {
    resp.status = 206;
    resp.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
  }
  resp.headers.set("Content-Length", std::to_string(length));
  if (head) co_return resp;

  if (!file) co_return status_response(500);
  if (range.first > 0) {
    auto sought = co_await file->seek(range.first);
    if (!sought) co_return error_response(sought.error(), "seek", r.path);
  }
  resp.body = std::make_unique<FileBody>(std::move(file), length);
  co_return resp;
}

}  // namespace tarn::dav
