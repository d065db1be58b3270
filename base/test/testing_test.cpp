// The test helpers other folders' tests stand on.
#include "tarn/testing/files.hpp"
#include "tarn/testing/nth_call.hpp"
#include "tarn/testing/run_task.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>

namespace tarn::testing {
namespace {

TEST(RunTask, YieldsTheValueOrTheExceptionAndNeverHangs) {
  EXPECT_EQ(run_task([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(run_task([]() -> Task<void> {
                 throw std::logic_error("inside");
                 co_return;
               }()),
               std::logic_error);

  // On a context with other work: the task's own waits run, and the
  // timer left pending is no reason to keep going once the task is done.
  asio::io_context ctx;
  asio::steady_timer pending(ctx, std::chrono::hours(1));
  pending.async_wait([](auto) {});
  int got = run_task(ctx, [](asio::io_context& ctx) -> Task<int> {
    asio::steady_timer t(ctx, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return 7;
  }(ctx));
  EXPECT_EQ(got, 7);
}

TEST(TempDir, IsFreshAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    TempDir a("unit"), b("unit");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    // rfind() with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(a.path().filename().string().rfind("tarn-unit-", 0), 0u);
    std::filesystem::create_directories(a.path() / "x" / "y");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the directory is removed.
    std::ofstream(a.file("x/y/z")) << "data";
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Files, WriteReplacesTheWholeFileAndReadTakesEveryByte) {
  TempDir dir("unit");
  // The explicit length keeps the bytes after the NUL; without it the string would end at "a". The
  // line ends and the 0xFF would show a text conversion on the way.
  std::string bytes("a\0b\r\n\xFF", 6);
  write_file(dir.file("f"), "a longer first content");
  // Six bytes over 22: if the file were not truncated, the tail of the first content would be read
  // back.
  write_file(dir.file("f"), bytes);
  EXPECT_EQ(read_file(dir.file("f")), bytes);
  // A missing file reads as empty, so a caller cannot tell the two apart by the result.
  EXPECT_EQ(read_file(dir.file("missing")), "");
}

TEST(NthCall, PicksTheNthCallAndWithStickyEveryOneAfter) {
  struct Case {
    int n;
    bool sticky;
    std::vector<bool> fails;  // of calls 1 to 4
  } cases[] = {
      {0, false, {false, false, false, false}},
      {0, true, {false, false, false, false}},
      {1, false, {true, false, false, false}},
      {3, false, {false, false, true, false}},
      {3, true, {false, false, true, true}},
      {5, true, {false, false, false, false}},  // past the calls made
  };
  NthCall counter;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << (c.sticky ? " sticky" : ""));
    // One counter serves every case, so arm() must also clear the calls, names and fired state
    // left by the case before.
    counter.arm(c.n, c.sticky);  // counting starts anew
    std::vector<bool> fails;
    // With n 3 and sticky, "open" and "read" pass while "write" and "close" fail; without sticky,
    // "close" passes again.
    for (const char* name : {"open", "read", "write", "close"}) fails.push_back(counter.next(name));
    EXPECT_EQ(fails, c.fails);
    EXPECT_EQ(counter.calls(), 4);
    EXPECT_EQ(counter.names(), (std::vector<std::string>{"open", "read", "write", "close"}));
    // Sticky makes no difference here: n 0 never fires, and n 5 lies beyond the four calls made.
    EXPECT_EQ(counter.fired(), c.n >= 1 && c.n <= 4);
  }
}

}  // namespace
}  // namespace tarn::testing
