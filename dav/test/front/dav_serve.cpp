// Serves a folder over WebDAV on a loopback port through the test HTTP/1.1
// front end, for the client suites and the benchmark:
//   dav_serve --root DIR [--prefix /name] [--port N] [--threads N]
// Prints "listening on 127.0.0.1:PORT" once ready; runs until SIGINT or
// SIGTERM.
#include "http1_server.hpp"

#include "tarn/dav/handler.hpp"
#include "tarn/dav/local_fs.hpp"

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tarn;

int main(int argc, char** argv) {
  std::string root, prefix;
  int port = 0;
  unsigned threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--root")
      root = argv[i + 1];
    else if (a == "--prefix")
      prefix = argv[i + 1];
    else if (a == "--port")
      port = std::atoi(argv[i + 1]);
    else if (a == "--threads")
      threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  if (root.empty()) {
    std::fprintf(stderr, "usage: dav_serve --root DIR [--prefix /name] [--port N] [--threads N]\n");
    return 2;
  }
  rt::Runtime runtime(threads, 8);
  dav::HandlerConfig config;
  config.fs = std::make_shared<dav::LocalFs>(root);
  config.locks = std::make_shared<dav::LockStore>();
  config.prefix = prefix;
  auto handler = dav::make_dav_handler(std::move(config));
  auto server = dav::testing::Http1Server::start(runtime.executor(), handler,
                                                 static_cast<std::uint16_t>(port));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().report().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", (*server)->port());
  std::fflush(stdout);
  runtime.block_on([]() -> Task<void> {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
  }());
  return 0;
}
