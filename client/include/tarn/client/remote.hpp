// The device's files as a WebDAV client sees them, straight through the
// tunnel: what pull, push, ls and photos ask of the device, each one
// request (PROPFIND, GET, PUT, MKCOL, MOVE, DELETE) on an Upstream.
//
// Paths are device paths as a person writes them ("/Files/My Pics/a.jpg":
// "/", the mount, the path inside it), never percent-encoded; every
// request encodes them.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/client/upstream.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarn::client {

using SystemTime = std::chrono::system_clock::time_point;

// The most text a listing entry's href or property may hold: file names
// are at most 255 bytes, their percent-encoded paths some kilobytes; a
// device that sends more is not giving a listing.
inline constexpr std::size_t kMaxListingText = 16 * 1024;
// The most of an error answer's body that is read for its reason.
inline constexpr std::size_t kMaxReasonBody = 4 * 1024;

struct RemoteEntry {
  std::string path;  // the device path, decoded, without a trailing "/"
  std::string name;  // its last segment ("" for the root)
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<SystemTime> modified;  // whole seconds, as the device tells it
  std::string etag;
};

// The code beside an error that the device answered with an HTTP status
// (its value is the status): the device is there and said no, so sending
// the request again changes nothing.
const std::error_category& http_status_category();
std::optional<int> answered_status(const Error& error);
// Whether an error means the link to the device failed (the connection
// dropped or went silent, the device could not be reached), so the same
// request may succeed once the link is back.
bool is_link_failure(const Error& error);

// "/Files/a b/c#d" -> "/Files/a%20b/c%23d".
std::string encode_path(std::string_view path);
// "/Files/a%20b/" -> "/Files/a b"; nothing for an encoding that does not
// decode or a segment that is "." or ".." or holds a NUL.
std::optional<std::string> decode_href(std::string_view href);
// A device path made clean: one "/" between segments, none at the end, "."
// and ".." refused (InvalidInput).
Result<std::string> clean_device_path(std::string_view path);
// The parent of a clean device path ("/" for a mount).
std::string parent_of(std::string_view path);
std::string join_path(std::string_view folder, std::string_view name);

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", both ways.
std::optional<SystemTime> parse_http_date(std::string_view text);
std::string http_date(SystemTime t);

class Remote {
 public:
  explicit Remote(std::shared_ptr<Upstream> upstream) : upstream_(std::move(upstream)) {}

  // One entry: NotFound (with the status code) when there is none.
  Task<Result<RemoteEntry>> stat(std::string path);
  // The entries of a folder, handed to `on_entry` one by one as the answer
  // arrives (the folder's own entry left out), so a folder of any size is
  // never held.
  Task<Result<void>> list(std::string path, std::function<void(RemoteEntry)> on_entry);

  // A file's content from `offset` on. With `if_range` (the ETag the
  // earlier part came with) the device sends the rest only while the file
  // is the same, and the whole of it otherwise: the answer's status (206 or
  // 200) says which. An error for any other status.
  Task<Result<http::Response>> get(std::string path, std::uint64_t offset, std::string if_range);

  struct Put {
    std::unique_ptr<http::Body> body;
    std::uint64_t length = 0;  // of the body
    // Writes at `offset` of a file of `total` bytes (Content-Range), in
    // place, instead of replacing the file once the body arrived whole.
    std::optional<std::uint64_t> offset;
    std::uint64_t total = 0;
    std::optional<SystemTime> modified;  // X-OC-Mtime
  };
  struct PutOutcome {
    bool time_kept = false;  // the device kept `modified`
  };
  Task<Result<PutOutcome>> put(std::string path, Put put);
  // AlreadyExists when something is there.
  Task<Result<void>> make_folder(std::string path);
  Task<Result<void>> move(std::string from, std::string to);
  Task<Result<void>> remove(std::string path);
  // The methods the device allows on `path` (OPTIONS' Allow): a mount that
  // takes no folders leaves MKCOL out.
  Task<Result<std::string>> allowed(std::string path);

 private:
  Task<Result<http::Response>> send(http::Request request, Replay replay);
  Task<Result<void>> propfind(std::string target, int depth,
                              std::function<void(RemoteEntry)> on_entry);
  std::shared_ptr<Upstream> upstream_;
};

}  // namespace tarn::client
