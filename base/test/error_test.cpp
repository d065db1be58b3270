#include "tarn/base/error.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarn {
namespace {

// The text of a C library error as the chain holds it; the numbers and
// words differ between C libraries.
std::string os_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

TEST(Error, ContextChainReadsOutermostFirst) {
  Error e = Error::from_errno(EADDRINUSE).context("failed to bind port").context("server errored");
  EXPECT_EQ(e.message(), "server errored");
  ASSERT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.chain()[1], "failed to bind port");
  EXPECT_EQ(e.root_cause(), os_text(EADDRINUSE));
  EXPECT_EQ(e.to_string(), "server errored: failed to bind port: " + os_text(EADDRINUSE));
  EXPECT_EQ(e.kind(), ErrorKind::AddrInUse);
}

// A single cause is printed without a number; with two or more, numbering starts at 0 below the
// outermost message.
TEST(Error, ReportPutsEveryCauseOnItsOwnLine) {
  struct Case {
    Error error;
    std::string report;
  } cases[] = {
      {Error::msg("alone"), "alone"},
      {Error::msg("cause").context("outer"), "outer\n\nCaused by:\n    cause"},
      {Error::msg("c").context("b").context("a"), "a\n\nCaused by:\n    0: b\n    1: c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, DebugFormOfSystemErrorCarriesKindCodeAndMessage) {
  // The debug form shows the system error underneath, so the added context must not appear in it.
  Error e = Error::from_errno(EEXIST).context("ignored by debug");
  EXPECT_EQ(e.debug(), "Os { code: 17, kind: AlreadyExists, message: \"File exists\" }");
  EXPECT_EQ(Error::custom(ErrorKind::InvalidData, "length is zero").debug(),
            "Custom { kind: InvalidData, error: \"length is zero\" }");
  EXPECT_EQ(Error::of_kind(ErrorKind::UnexpectedEof).debug(), "Kind(UnexpectedEof)");
}

TEST(Error, CodeBelongsToTheOutermostMessage) {
  const auto code = std::make_error_code(std::errc::timed_out);
  const auto other = std::make_error_code(std::errc::connection_refused);
  struct Case {
    const char* name;
    Error error;
    std::error_code outer;
  } cases[] = {
      {"plain", Error::msg("plain"), {}},
      {"marked", Error::msg("cause").with_code(code), code},
      {"hidden by plain context", Error::msg("cause").with_code(code).context("outer"), {}},
      {"context with its own", Error::msg("cause").with_code(code).context("outer", other), other},
      {"system cause keeps its own code", Error::from_errno(ECONNREFUSED).context("outer", code),
       code},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.outer_code(), c.outer) << c.name;

  // The code changes nothing a person reads, and the innermost system
  // cause stays what it was.
  Error coded = Error::from_errno(ECONNREFUSED).context("failed to connect", code);
  EXPECT_EQ(coded.to_string(), "failed to connect: " + os_text(ECONNREFUSED));
  EXPECT_EQ(coded.raw_os_error(), ECONNREFUSED);
  EXPECT_EQ(coded.kind(), ErrorKind::ConnectionRefused);
  Result<void> carried = coded;
  EXPECT_EQ(std::move(carried).error().outer_code(), code);
}

TEST(Error, AsioEndOfStreamIsUnexpectedEof) {
  Error e = io_error(boost::asio::error::eof);
  EXPECT_EQ(e.kind(), ErrorKind::UnexpectedEof);
  Error refused = io_error(boost::asio::error::connection_refused);
  EXPECT_EQ(refused.kind(), ErrorKind::ConnectionRefused);
  // Asio's errors are the system's numbers (Winsock's on Windows).
  EXPECT_EQ(refused.raw_os_error(), int(boost::asio::error::connection_refused));
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Error::msg("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure TARN_TRY returns from doubled at once, so -1 never reaches the multiplication.
  TARN_TRY(int x, parse_positive(v));
  return x * 2;
}

TEST(Result, TryPropagatesTheErrorUnchanged) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not positive");
  // Context can be added to the Result directly, without taking the error out first.
  auto c = doubled(-1).context("while doubling");
  EXPECT_EQ(c.error().to_string(), "while doubling: not positive");
}

}  // namespace
}  // namespace tarn
