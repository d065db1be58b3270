// A large upload and a large download through server and client over the
// encrypted tunnel, compared byte for byte, with the process's peak
// resident memory staying bounded: bodies stream, nothing piles up.
#include "support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#ifndef TARN_HTTP2_BIG_BYTES
#define TARN_HTTP2_BIG_BYTES (4ull << 30)
#endif

namespace tarn::http2::testing {
namespace {

// The process's peak resident set (VmHWM), in bytes.
std::uint64_t peak_rss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(BigTransfer, UploadAndDownloadStreamWithBoundedMemory) {
  constexpr std::uint64_t size = TARN_HTTP2_BIG_BYTES;
  rt::Runtime runtime{2, 2};
  Loopback loop{runtime, Transport::Tunnel};
  auto handler = std::make_shared<TestHandler>();
  Client client = loop.client(handler);
  // Warm up: the first connection's buffers and the allocator's arenas.
  auto warm = run(runtime, client.request(make_request("GET", "/pattern/10000000")));
  ASSERT_TRUE(warm);
  ASSERT_TRUE(run(runtime, drain(*warm->body)));
  const std::uint64_t before = peak_rss();

  auto upload = run(
      runtime, client.request(make_request("PUT", "/check", std::make_unique<PatternBody>(size))));
  ASSERT_TRUE(upload) << upload.error().to_string();
  auto text = run(runtime, http::read_to_string(*upload->body, 1024));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "ok " + std::to_string(size));

  auto download = run(runtime,
                      client.request(make_request("GET", "/pattern/" + std::to_string(size))));
  ASSERT_TRUE(download) << download.error().to_string();
  PatternChecker checker;
  auto got = run(runtime, drain(*download->body, &checker));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, size);
  EXPECT_FALSE(checker.mismatch()) << "first difference at " << *checker.mismatch();

  const std::uint64_t growth = peak_rss() - before;
#ifndef TARN_HTTP2_NO_PEAK_CHECK
  EXPECT_LT(growth, 32u << 20) << "peak resident memory grew by " << (growth >> 20) << " MiB";
#endif
  std::printf("moved %llu MiB each way; peak resident memory grew by %llu KiB\n",
              static_cast<unsigned long long>(size >> 20),
              static_cast<unsigned long long>(growth >> 10));
}

}  // namespace
}  // namespace tarn::http2::testing
