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
  std::size_t max_xml_body = 1 << 20;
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
