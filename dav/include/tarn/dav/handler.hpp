// The WebDAV request handler (RFC 4918, classes 1 and 2).
//
// One handler serves one file system under one URL prefix. It is shared by
// every connection and thread that reaches it; each request is one
// asynchronous operation that always ends in a response (failures are error
// statuses). Bodies stream both ways: a PUT goes to the file system as it
// arrives, a GET or a PROPFIND answer is produced as the server pulls it.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/dav/budget.hpp"
#include "tarn/dav/fs.hpp"
#include "tarn/dav/lock.hpp"
#include "tarn/dav/target.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tarn::dav {

// The largest XML request body (PROPFIND, PROPPATCH, LOCK) read. Such a
// body is held whole in memory until it is parsed, so what a stalled one
// pins counts per open stream. What clients send is well under 4 kB: a
// PROPFIND naming a dozen properties, a PROPPATCH of a file's times and
// attributes, a LOCK whose owner is capped at kMaxLockOwner. 64 kB leaves
// room for a PROPPATCH of many dead properties, while every stream the
// server admits at once holding such a body stays within a few MB.
inline constexpr std::size_t kMaxXmlBody = 64 * 1024;

// The most levels of folders a COPY walks, the top one included: a
// folder below them is not copied. Loops are caught by identity; this
// bounds the nesting of the walk itself (a listing held per level), far
// beyond any real folder tree.
inline constexpr int kMaxCopyDepth = 256;
// The same for DELETE, which does not follow links; this bounds it on a
// file system whose listings never end (a virtual one that lists the same
// names everywhere).
inline constexpr int kMaxDeleteDepth = 1024;

// The most bytes of a listing one HTML index holds to sort it: about
// 80,000 entries, far beyond a folder anyone reads as a page.
inline constexpr std::size_t kIndexSortLimit = 8 << 20;
// What all indexes being sorted hold at once, for every handler of the
// process: a third of the daemon's 100 MB, so a crowd of requests for big
// folders cannot take the daemon down; beyond it pages come unsorted.
inline constexpr std::size_t kIndexSortBudget = 32 << 20;
// The budget every handler's index draws on unless given another.
std::shared_ptr<MemoryBudget> process_index_budget();

struct HandlerConfig {
  std::shared_ptr<FileSystem> fs;
  // Without a lock store LOCK and UNLOCK answer 405 and no lock is checked.
  std::shared_ptr<LockStore> locks;
  // Removed from the front of every request path (and expected on every
  // Destination), such as "/" + a mount name; decoded text, "" for none.
  // Paths outside it answer 404 (a Destination outside it 502).
  std::string prefix;
  // The clock of the lock store; steady_clock::now when empty.
  std::function<LockClock::time_point()> now;
  // Largest XML request body read (PROPFIND, PROPPATCH, LOCK); above: 413.
  std::size_t max_xml_body = kMaxXmlBody;
  // The HTML index of a collection sorts its listing, holding at most this
  // many bytes of it, drawn from `index_budget` (null: the process's).
  std::size_t index_sort_limit = kIndexSortLimit;
  std::shared_ptr<MemoryBudget> index_budget;
  // Whether the index offers upload, new folder, rename and delete (a
  // read-only tree has no use for them).
  bool index_actions = true;
};

class DavHandler final : public http::Handler {
 public:
  explicit DavHandler(HandlerConfig config);
  ~DavHandler() override;

  // Parses the request's paths (parse_request) and serves it within this
  // handler's tree: for a server of this one tree. A target that does not
  // parse answers 400.
  Task<http::Response> handle(http::Request request) override;
  // A request whose paths the caller has parsed, within this handler's
  // tree: its target lies under the prefix (404 if not; OPTIONS answers
  // anywhere) and so does a COPY's or MOVE's Destination (502 if not).
  Task<http::Response> serve_within(http::Request request, ParsedRequest parsed);
  // A COPY or MOVE whose Destination lies under `into`'s prefix, another
  // handler of the same server: carried out from this handler's file
  // system to into's with the semantics of one (Overwrite, Depth, the locks
  // of both, 201/204, 207 for members that failed). A move copies, and
  // deletes the source only once the copy is whole. Any other method is
  // served as by serve_within().
  Task<http::Response> copy_move_into(http::Request request, ParsedRequest parsed,
                                      DavHandler& into);

  struct Context;

 private:
  std::shared_ptr<Context> ctx_;
};

std::shared_ptr<DavHandler> make_dav_handler(HandlerConfig config);

}  // namespace tarn::dav
