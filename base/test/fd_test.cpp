#include "tarn/base/fd.hpp"
#include "tarn/base/file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace tarn {
namespace {

namespace fs = std::filesystem;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

TEST(UniqueFd, ClosesOnceWhoeverHoldsIt) {
  Pipe p;
  int fd = p.read.get();
  UniqueFd moved(std::move(p.read));
  EXPECT_FALSE(p.read);
  EXPECT_EQ(moved.get(), fd);
  UniqueFd assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(is_open(fd));
  { UniqueFd gone(std::move(assigned)); }
  EXPECT_FALSE(is_open(fd));

  int kept = p.write.release();
  EXPECT_FALSE(p.write);
  EXPECT_TRUE(is_open(kept));  // released: the owner did not close it
  UniqueFd again(kept);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(is_open(kept));
  EXPECT_TRUE(again.close());  // nothing held: nothing to close, no error
}

// Writes from another thread while SIGUSR1 (installed without SA_RESTART)
// keeps interrupting the blocked write and the reader drains the pipe
// slowly: every byte arrives, in order.
TEST(WriteAll, GoesOnThroughShortWritesAndInterruptions) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

  Pipe p;
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 4096);
  std::atomic<bool> done{false};
  Result<void> result;
  std::size_t written = 0;
  std::thread writer([&] {
    result = write_all(p.write.get(), data, &written);
    done = true;
  });
  std::string got;
  char buf[65536];
  while (got.size() < data.size()) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    ssize_t n = ::read(p.read.get(), buf, got.size() % 3 == 0 ? 1000 : sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, std::size_t(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(done);
  EXPECT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, ReportsTheFailureAndWhatGotThrough) {
  {
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    std::size_t written = 99;
    auto r = write_all(full.get(), "abc", &written);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().raw_os_error(), ENOSPC);
    EXPECT_EQ(written, 0u);
  }
  {
    // A pipe whose reader is gone takes some bytes into its buffer first.
    Pipe p;
    ::fcntl(p.write.get(), F_SETPIPE_SZ, 4096);
    std::string big(1 << 16, 'x');
    ::signal(SIGPIPE, SIG_IGN);
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      p.read.reset();
    });
    std::size_t written = 0;
    auto r = write_all(p.write.get(), big, &written);
    closer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().raw_os_error(), EPIPE);
    EXPECT_LT(written, big.size());
  }
}

TEST(EnsureDirectory, MakesWhatIsMissingAndRefusesWhatIsInTheWay) {
  std::string pattern = (fs::temp_directory_path() / "tarn-fd-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path root = pattern;
  {
    std::FILE* f = std::fopen((root / "file").c_str(), "w");
    std::fclose(f);
  }
  struct Case {
    const char* rel;
    bool ok;
  } cases[] = {
      {"", true},                            // there already
      {"a", true},         {"b/c/d", true},  // parents too
      {"b/c/d", true},                       // a second time: nothing to do
      {"file", false},                       // a file in the way
      {"file/sub", false},                   // a file where a parent should be
  };
  for (const auto& c : cases) {
    auto r = ensure_directory(root / c.rel);
    EXPECT_EQ(bool(r), c.ok) << c.rel;
    if (c.ok) {
      EXPECT_TRUE(fs::is_directory(root / c.rel)) << c.rel;
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarn
