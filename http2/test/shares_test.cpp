// Stream places under peers that hold them: streams that make no progress
// give their places to requests that wait for one, streams that move keep
// theirs, and one computer holds no more than its share.
#include "connection.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <cstring>

namespace tarn::http2::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t kRstStream = 3, kSettings = 4;
constexpr std::uint32_t kCancel = 8, kRefusedStream = 7;

// A peer that opens GET streams that cannot move a byte: with a window of
// 0 (Shut), opening each stream the server resets (or refuses) again at
// once when `reopen`, as a hostile peer would; or with every window wide
// open on a connection it never reads (Deaf).
class Hog {
 public:
  enum Mode { Shut, Deaf };
  Hog(rt::Runtime& runtime, std::unique_ptr<ByteStream> stream, int streams, std::string path,
      bool reopen, Mode mode = Shut)
      : strand_(rt::make_strand(runtime.executor())), stream_(std::move(stream)) {
    rt::spawn(strand_, run(stream_, state_, streams, std::move(path), reopen, mode));
  }
  // The stream is cancelled on its strand, where its reads run.
  ~Hog() {
    asio::post(strand_, [s = stream_] { s->cancel(); });
  }

  int cancelled() const { return state_->cancelled; }
  int refused() const { return state_->refused; }
  int opened() const { return state_->opened; }

 private:
  struct State {
    std::atomic<int> cancelled{0}, refused{0}, opened{0};
    std::uint32_t next_id = 1;
  };

  static void frame_head(std::vector<std::uint8_t>& out, std::size_t length, std::uint8_t type,
                         std::uint8_t flags, std::uint32_t id) {
    std::uint8_t h[9] = {std::uint8_t(length >> 16),
                         std::uint8_t(length >> 8),
                         std::uint8_t(length),
                         type,
                         flags,
                         std::uint8_t(id >> 24),
                         std::uint8_t(id >> 16),
                         std::uint8_t(id >> 8),
                         std::uint8_t(id)};
    out.insert(out.end(), h, h + 9);
  }

  // HEADERS of GET `path` that end the stream: :method GET and :scheme
  // http from HPACK's static table, :authority and :path as literals.
  static void get(std::vector<std::uint8_t>& out, State& st, const std::string& path) {
    std::vector<std::uint8_t> block = {
        0x82, 0x86, 0x01, 0x01, 'a', 0x04, std::uint8_t(path.size())};
    block.insert(block.end(), path.begin(), path.end());
    frame_head(out, block.size(), 1, 0x5, st.next_id);
    out.insert(out.end(), block.begin(), block.end());
    st.next_id += 2;
    ++st.opened;
  }

  static Task<void> run(std::shared_ptr<ByteStream> s, std::shared_ptr<State> st, int streams,
                        std::string path, bool reopen, Mode mode) {
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::vector<std::uint8_t> out(preface.begin(), preface.end());
    frame_head(out, 6, kSettings, 0, 0);
    // SETTINGS_INITIAL_WINDOW_SIZE: 0, or the largest there is.
    const std::uint8_t shut[6] = {0, 4, 0, 0, 0, 0}, wide[6] = {0, 4, 0x7f, 0xff, 0xff, 0xff};
    out.insert(out.end(), mode == Shut ? shut : wide, (mode == Shut ? shut : wide) + 6);
    if (mode == Deaf) {
      // The connection's window too (WINDOW_UPDATE on stream 0).
      frame_head(out, 4, 8, 0, 0);
      const std::uint8_t increment[4] = {0x7f, 0xff, 0, 0};
      out.insert(out.end(), increment, increment + 4);
    }
    for (int i = 0; i < streams; ++i) get(out, *st, path);
    if (!co_await s->write(out)) co_return;
    (void)co_await s->flush();
    if (mode == Deaf) co_return;  // nothing is ever read
    std::vector<std::uint8_t> in, buf(16384);
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) co_return;
      in.insert(in.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
      out.clear();
      while (in.size() >= 9) {
        std::size_t len = std::size_t(in[0]) << 16 | std::size_t(in[1]) << 8 | in[2];
        if (in.size() < 9 + len) break;
        std::uint8_t type = in[3], flags = in[4];
        if (type == kSettings && !(flags & 1)) frame_head(out, 0, kSettings, 1, 0);
        if (type == kRstStream && len == 4) {
          std::uint32_t code = std::uint32_t(in[9]) << 24 | std::uint32_t(in[10]) << 16 |
                               std::uint32_t(in[11]) << 8 | in[12];
          if (code == kRefusedStream) ++st->refused;
          if (code == kCancel) ++st->cancelled;
          if (reopen) get(out, *st, path);
        }
        in.erase(in.begin(), in.begin() + std::ptrdiff_t(9 + len));
      }
      if (!out.empty()) {
        if (!co_await s->write(out)) co_return;
        (void)co_await s->flush();
      }
    }
  }

  Executor strand_;
  std::shared_ptr<ByteStream> stream_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SharesTest : public ::testing::TestWithParam<Transport> {
 protected:
  SharesTest() {
    // Long enough that only giving places up can explain a reset here.
    loop.server_settings.stall_timeout = 60s;
    loop.server_settings.yield_after = 300ms;
    loop.client_settings.stall_timeout = 0ms;
  }
  ~SharesTest() override {
    handler->released = true;
    hogs.clear();
  }

  // A client connection whose streams count toward `computer`.
  Client connect(const std::string& computer = {}) {
    auto ends = loop.pair();
    (void)loop.serve(std::make_unique<FrameSpy>(std::move(ends.server), frames), ends.peer, handler,
                     computer);
    return Client(loop.executor(), std::move(ends.client), loop.client_settings);
  }
  Hog& hog(const std::string& computer, int streams, bool reopen, Hog::Mode mode = Hog::Shut,
           std::future<Result<void>>* outcome = nullptr) {
    auto ends = loop.pair();
    auto served = loop.serve(std::move(ends.server), ends.peer, handler, computer);
    if (outcome) *outcome = std::move(served);
    hogs.push_back(
        std::make_unique<Hog>(runtime, std::move(ends.client), streams, "/endless", reopen, mode));
    return *hogs.back();
  }

  // GET `target` as the computer's gateway asks: a refused stream is tried
  // again after 100 ms, then after pauses that double, five times.
  Result<http::Response> get_retrying(Client& client, const std::string& target) {
    auto pause = 100ms;
    for (int attempt = 0;; ++attempt) {
      auto response = run(runtime, client.request(make_request("GET", target)));
      if (response || response.error().kind() != ErrorKind::ConnectionRefused || attempt == 5) {
        return response;
      }
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
  }

  std::string text_of(Result<http::Response> response) {
    if (!response) return response.error().to_string();
    auto text = run(runtime, http::read_to_string(*response->body, 1 << 20));
    return std::to_string(response->status) + " " + (text ? *text : text.error().to_string());
  }

  // Budgets outlive the connections that take places from them.
  StreamBudget two{2};
  StreamBudget eight{8, 3};
  StreamBudget shared_by_computers{StreamBudget::Limits{
      .places = 8, .per_connection = 4, .reserved = 0, .extra_window = 0, .per_computer = 4}};
  rt::Runtime runtime{2, 2};
  Loopback loop{runtime, GetParam()};
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::shared_ptr<FrameLog> frames = std::make_shared<FrameLog>();
  std::vector<std::unique_ptr<Hog>> hogs;
};

TEST_P(SharesTest, StreamsThatMakeNoProgressGiveTheirPlacesToANewcomer) {
  loop.server_settings.stream_budget = &eight;
  // A computer at work: a download read slowly but steadily, and a request
  // whose handler takes its time.
  Client worker = connect();
  auto download = run(runtime, worker.request(make_request("GET", "/pattern/100000000")));
  ASSERT_TRUE(download) << download.error().to_string();
  std::atomic<bool> reading{true};
  std::atomic<std::uint64_t> read_bytes{0};
  std::optional<Error> read_error;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(32 * 1024);
    while (reading) {
      auto n = run(runtime, download->body->read(buf));
      if (!n) {
        read_error = n.error();
        return;
      }
      read_bytes += *n;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto waiting = std::make_shared<std::promise<Result<http::Response>>>();
  rt::spawn(runtime.executor(), [&worker, waiting]() -> Task<void> {
    waiting->set_value(co_await worker.request(make_request("GET", "/wait")));
  });
  ASSERT_TRUE(eventually([&] { return eight.in_use() == 2; }));
  // Two peers take every other place with streams that cannot move, and
  // open each one again the moment it is reset.
  Hog& first = hog({}, 3, true);
  Hog& second = hog({}, 3, true);
  ASSERT_TRUE(eventually([&] { return eight.in_use() == 8; }));

  Client newcomer = connect();
  EXPECT_TRUE(text_of(get_retrying(newcomer, "/hello")).starts_with("200 hello"));
  // And again, with the hogs' streams opened anew meanwhile.
  EXPECT_TRUE(text_of(get_retrying(newcomer, "/hello")).starts_with("200 hello"));
  EXPECT_GT(first.cancelled() + second.cancelled(), 0);
  EXPECT_GT(first.opened() + second.opened(), 6) << "reset streams were opened again";

  // The streams that moved, or waited on their handler, kept their places.
  auto before = read_bytes.load();
  EXPECT_TRUE(eventually([&] { return read_bytes > before + 1000000; }));
  reading = false;
  reader.join();
  EXPECT_FALSE(read_error) << read_error->to_string();
  handler->released = true;
  EXPECT_EQ(text_of(waiting->get_future().get()), "200 released");
}

TEST_P(SharesTest, OneComputerHoldsNoMoreThanItsShare) {
  loop.server_settings.stream_budget = &shared_by_computers;
  // Two connections of one computer ask for eight places that never move,
  // and ask again for each one refused or reset; it gets four.
  Hog& first = hog("greedy", 4, true);
  Hog& second = hog("greedy", 4, true);
  ASSERT_TRUE(eventually([&] {
    return first.refused() + second.refused() > 4 && shared_by_computers.held_by("greedy") == 4;
  }));
  // Another computer is served at once...
  Client other = connect("other");
  EXPECT_TRUE(
      text_of(run(runtime, other.request(make_request("GET", "/hello")))).starts_with("200 hello"));
  // ...and a third connection of the greedy computer is served from its
  // own computer's places, given up by its streams that do not move.
  Client third = connect("greedy");
  EXPECT_TRUE(text_of(get_retrying(third, "/hello")).starts_with("200 hello"));
  EXPECT_GT(first.cancelled() + second.cancelled(), 0);
  EXPECT_LE(shared_by_computers.held_by("greedy"), 4u);
}

TEST_P(SharesTest, APeerThatAsksAgainAtOnceIsReadAtAPace) {
  // Both places taken by requests at work: every stream the hog opens is
  // refused, and it opens each again the moment it is.
  StreamBudget& budget = two;
  loop.server_settings.stream_budget = &budget;
  Client worker = connect();
  auto first = std::make_shared<std::promise<Result<http::Response>>>();
  auto second = std::make_shared<std::promise<Result<http::Response>>>();
  for (auto& p : {first, second}) {
    rt::spawn(runtime.executor(), [&worker, p]() -> Task<void> {
      p->set_value(co_await worker.request(make_request("GET", "/wait")));
    });
  }
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 2; }));
  Hog& hog = this->hog({}, 4, true);
  ASSERT_TRUE(eventually([&] { return hog.refused() >= int(detail::kRefusalsPerSecond); }));
  // Past its refusals for the second, its connection reads nothing more
  // until the next: a few seconds bring a few seconds' worth, where
  // unchecked it was refused some 20,000 times a second.
  int before = hog.refused();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(hog.refused() - before, 8 * int(detail::kRefusalsPerSecond));
  EXPECT_GT(hog.refused() - before, 0) << "it is still read";
  handler->released = true;
  EXPECT_EQ(text_of(first->get_future().get()), "200 released");
  EXPECT_EQ(text_of(second->get_future().get()), "200 released");
}

TEST_P(SharesTest, APeerThatReadsNothingLosesItsPlacesWithItsConnection) {
  // Its streams' resets would never be sent, so their places would never
  // come back: the connection itself ends.
  StreamBudget& budget = two;
  loop.server_settings.stream_budget = &budget;
  std::future<Result<void>> outcome;
  hog({}, 2, false, Hog::Deaf, &outcome);
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 2; }));
  // What it is sent fills the socket's buffers: the server's writes stay
  // unfinished from then on.
  EXPECT_GT(settled(handler->download->pulled), 0u);
  Client newcomer = connect();
  EXPECT_TRUE(text_of(get_retrying(newcomer, "/hello")).starts_with("200 hello"));
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  auto ended = outcome.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(ended.error().to_string(),
            "peer took nothing written for 300 ms while others waited for its streams' places");
}

INSTANTIATE_TEST_SUITE_P(Over, SharesTest, ::testing::Values(Transport::Tcp, Transport::Tunnel),
                         transport_name);

}  // namespace
}  // namespace tarn::http2::testing
