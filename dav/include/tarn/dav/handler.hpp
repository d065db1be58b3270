// The WebDAV request handler (RFC 4918, classes 1 and 2).
//
// One handler serves one file system under one URL prefix. It is shared by
// every connection and thread that reaches it; each request is one
// asynchronous operation that always ends in a response (failures are error
// statuses). Bodies stream both ways: a PUT goes to the file system as it
// arrives, a GET or a PROPFIND answer is produced as the server pulls it.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/dav/fs.hpp"
#include "tarn/dav/lock.hpp"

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
};

class DavHandler final : public http::Handler {
 public:
  explicit DavHandler(HandlerConfig config);
  ~DavHandler() override;

  Task<http::Response> handle(http::Request request) override;

  struct Context;

 private:
  std::shared_ptr<Context> ctx_;
};

std::shared_ptr<DavHandler> make_dav_handler(HandlerConfig config);

}  // namespace tarn::dav
