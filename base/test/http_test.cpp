#include "tarn/base/http.hpp"

#include <gtest/gtest.h>

namespace tarn::http {
namespace {

TEST(Headers, NamesMatchWithoutRegardToCase) {
  Headers h;
  h.add("Content-Type", "text/plain");
  h.add("X-A", "1");
  h.add("x-a", "2");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get_all("X-a").size(), 2u);
  h.set("X-A", "3");
  EXPECT_EQ(h.get_all("x-a"), std::vector<std::string_view>{"3"});
  EXPECT_FALSE(h.get("missing"));
}

TEST(Request, UriCarriesSchemeAndAuthorityWhenPresent) {
  Request r;
  r.target = "/a/b?x=1";
  EXPECT_EQ(r.uri(), "/a/b?x=1");
  EXPECT_EQ(r.path(), "/a/b");
  r.scheme = "http";
  r.authority = "device:28988";
  EXPECT_EQ(r.uri(), "http://device:28988/a/b?x=1");
}

TEST(Body, ReadToStringStopsAtTheLimit) {
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      []() -> Task<void> {
        StringBody small("hello");
        auto ok = co_await read_to_string(small, 5);
        EXPECT_EQ(*ok, "hello");
        StringBody big(std::string(100, 'x'));
        auto refused = co_await read_to_string(big, 99);
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::FileTooLarge);
      },
      asio::detached);
  ctx.run();
}

}  // namespace
}  // namespace tarn::http
