// Who gets in: the pairing codes, the "generate-config" window and the
// paired computers store with its file, all with `now` passed in.
#include "tarn/daemon/paired_computers.hpp"

#include "tarn/base/file.hpp"
#include "tarn/testing/files.hpp"
#include "tarn/testing/log_capture.hpp"
#include "tarn/testing/temp_dir.hpp"
#include "tarn/tunnel/noise/params.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Verdict = PairedComputers::Admission::Verdict;
using config::PairingKind;

using Key = std::vector<std::uint8_t>;

Key random_key() {
  static std::mt19937 random(7);
  Key key(tunnel::noise::DHLEN);
  for (auto& b : key) b = static_cast<std::uint8_t>(random());
  return key;
}

// A code that commits to `key`, as `tarn pair` makes one.
tunnel::PairingCodeBytes code_for(const Key& key, std::uint8_t nonce_byte = 1) {
  tunnel::PairingNonce nonce;
  nonce.fill(nonce_byte);
  return tunnel::commit_pairing_code(nonce, key);
}

const PairingClock::time_point t0{};

TEST(PairingCodes, ACodeLetsItsKeyInOnceWithinItsLifetime) {
  struct Case {
    const char* name;
    PairingClock::duration after;
    bool matches;
  } cases[] = {
      {"at once", 0s, true},
      {"just before the end", 5min - 1ns, true},
      {"at the end", 5min, false},
      {"long after", 1h, false},
  };
  auto key = random_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairingCodes codes(PairingLimits{});
    codes.remember(code_for(key), t0);
    EXPECT_FALSE(codes.take_match(random_key(), t0 + c.after)) << "another key";
    EXPECT_EQ(codes.take_match(key, t0 + c.after), c.matches);
    EXPECT_FALSE(codes.take_match(key, t0 + c.after)) << "a code is used once";
    EXPECT_EQ(codes.live(t0 + c.after), 0u);
  }
}

TEST(PairingCodes, TheOldestGoesFirstAndTheFirstMatchIsUsed) {
  PairingCodes codes(PairingLimits{1min, 3});
  auto a = random_key(), b = random_key(), c = random_key();
  codes.remember(code_for(a), t0);
  codes.remember(code_for(b, 1), t0 + 1s);
  codes.remember(code_for(b, 2), t0 + 2s);
  EXPECT_EQ(codes.live(t0 + 2s), 3u);
  codes.remember(code_for(c), t0 + 3s);  // pushes a's out
  EXPECT_EQ(codes.live(t0 + 3s), 3u);
  EXPECT_FALSE(codes.take_match(a, t0 + 4s));
  // Two codes for b: the older one goes first, the newer one is left.
  EXPECT_TRUE(codes.take_match(b, t0 + 4s));
  EXPECT_EQ(codes.live(t0 + 4s), 2u);
  // The older one would have expired by now; the newer one is there.
  EXPECT_TRUE(codes.take_match(b, t0 + 61s + 500ms));
  EXPECT_FALSE(codes.take_match(b, t0 + 61s + 500ms));
  EXPECT_TRUE(codes.take_match(c, t0 + 62s));
}

TEST(PairingCodes, ACodeHandedInAgainLivesAnewAndTakesOnePlace) {
  PairingCodes codes(PairingLimits{1min, 2});
  auto key = random_key();
  codes.remember(code_for(key), t0);
  codes.remember(code_for(key), t0 + 50s);
  EXPECT_EQ(codes.live(t0 + 50s), 1u);
  EXPECT_TRUE(codes.take_match(key, t0 + 100s));
}

TEST(PairingWindow, OpensForOneComputerWithinItsLifetime) {
  PairingWindow window(5min);
  EXPECT_FALSE(window.take(t0));
  window.open(t0);
  EXPECT_TRUE(window.is_open(t0 + 5min - 1ns));
  EXPECT_TRUE(window.take(t0 + 1min));
  EXPECT_FALSE(window.take(t0 + 1min)) << "one computer per window";
  window.open(t0 + 2min);
  EXPECT_FALSE(window.take(t0 + 7min)) << "closed by time";
}

// Both ends of a connection standing in for a tunnel's socket: forgetting
// its computer shuts `fd` down, which the other end sees as its end.
struct FakeTunnel {
  int fd = -1, peer = -1;
  FakeTunnel() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd = fds[0];
    peer = fds[1];
  }
  ~FakeTunnel() {
    ::close(fd);
    ::close(peer);
  }
  bool ended() {
    char c;
    return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
  }
};

struct Store : ::testing::Test {
  testing::LogCapture& logs = testing::LogCapture::install();
  tarn::testing::TempDir dir{"computers"};
  fs::path file = dir.path() / "storage" / "computers.json";
  Store() { logs.clear(); }

  std::shared_ptr<PairedComputers> load() { return PairedComputers::load(file); }
  void write(std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  static config::PairedComputer entry(const Key& key) {
    return {key, tunnel::key_fingerprint(key), PairingKind::Qr, "2025-01-02T03:04:05Z", "10.0.0.1"};
  }
};

TEST_F(Store, NoFileServesEveryComputerUntilTheFirstPairing) {
  auto store = load();
  EXPECT_EQ(store->state(), PairedComputers::State::OpenDoor);
  ASSERT_EQ(logs.find("no computer is paired yet: every computer is served until the first pairing",
                      log::Level::Warn)
                .size(),
            1u);
  FakeTunnel stranger;
  auto before = store->admit(random_key(), "10.0.0.9", stranger.fd, t0);
  EXPECT_EQ(before.verdict, Verdict::OpenDoor);
  EXPECT_TRUE(store->computers()->empty());
  EXPECT_FALSE(fs::exists(file)) << "nothing is written while nobody pairs";

  auto mine = random_key();
  store->remember_code(code_for(mine), t0);
  FakeTunnel tunnel;
  auto paired = store->admit(mine, "10.0.0.2", tunnel.fd, t0 + 1s);
  EXPECT_EQ(paired.verdict, Verdict::Paired);
  EXPECT_EQ(paired.how, PairingKind::Qr);
  EXPECT_EQ(paired.fingerprint, tunnel::key_fingerprint(mine));
  EXPECT_EQ(store->state(), PairedComputers::State::Listed);
  // The door closes for what it let in, too.
  EXPECT_TRUE(stranger.ended());
  EXPECT_FALSE(tunnel.ended());
  before.tunnel = {};
  FakeTunnel again;
  EXPECT_EQ(store->admit(random_key(), "10.0.0.9", again.fd, t0 + 2s).verdict, Verdict::Refused);
  EXPECT_EQ(store->admit(mine, "10.0.0.2", again.fd, t0 + 2s).verdict, Verdict::Listed);
}

TEST_F(Store, APairingIsWrittenAtomicallyForTheOwnerAloneAndReadBack) {
  auto store = load();
  auto mine = random_key();
  store->open_window(t0);
  FakeTunnel tunnel;
  auto paired = store->admit(mine, "192.168.1.20", tunnel.fd, t0 + 1s);
  ASSERT_EQ(paired.verdict, Verdict::Paired);
  EXPECT_EQ(paired.how, PairingKind::Config);
  mode_t mask = ::umask(0);
  auto saved = store->save();
  ::umask(mask);
  ASSERT_TRUE(saved) << saved.error().report();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(replacing_temp_path(file)));

  auto list = config::parse_paired_computers(tarn::testing::read_file(file));
  ASSERT_TRUE(list) << list.error().report();
  ASSERT_EQ(list->size(), 1u);
  const auto& c = (*list)[0];
  EXPECT_EQ(c.key, mine);
  EXPECT_EQ(c.fingerprint, tunnel::key_fingerprint(mine));
  EXPECT_EQ(c.how, PairingKind::Config);
  EXPECT_EQ(c.address, "192.168.1.20");
  EXPECT_EQ(c.when.size(), 20u) << c.when;
  EXPECT_EQ(c.when.back(), 'Z') << c.when;

  // Across a restart it is the list.
  logs.clear();
  auto again = load();
  EXPECT_EQ(again->state(), PairedComputers::State::Listed);
  EXPECT_EQ(*again->computers(), *list);
  EXPECT_EQ(logs.find("1 paired computers in computers.json").size(), 1u);
  FakeTunnel next;
  EXPECT_EQ(again->admit(mine, "192.168.1.20", next.fd, t0).verdict, Verdict::Listed);
  EXPECT_EQ(again->admit(random_key(), "192.168.1.20", next.fd, t0).verdict, Verdict::Refused);
}

TEST_F(Store, AListThatCannotBeUsedAdmitsNobodyButANewPairing) {
  auto listed = random_key();
  auto listed_entry = entry(listed);
  auto wrong_fingerprint = listed_entry;
  wrong_fingerprint.fingerprint = tunnel::key_fingerprint(random_key());
  auto short_key = entry(Key(16, 1));
  short_key.fingerprint = tunnel::key_fingerprint(short_key.key);
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"not JSON", "computers", "syntax error"},
      {"cut short", config::paired_computers_json({listed_entry}).substr(0, 40), "syntax error"},
      {"a fingerprint not of its key", config::paired_computers_json({wrong_fingerprint}),
       "computer 1: its fingerprint is not its key's"},
      {"a key too short", config::paired_computers_json({listed_entry, short_key}),
       "computer 2: a key of 16 bytes, not 32"},
      {"a key twice", config::paired_computers_json({listed_entry, listed_entry}),
       "computer 2: its key is listed twice"},
      {"too long", std::string(kMaxComputersFile + 1, ' '), "file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    fs::remove(file.string() + ".broken");
    write(c.text);
    auto store = load();
    EXPECT_EQ(store->state(), PairedComputers::State::Unreadable);
    auto lines = logs.find(
        "failed to read computers.json, so no computer is served until one is "
        "paired again: ",
        log::Level::Error);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(c.why), std::string::npos) << lines[0].message;
    FakeTunnel tunnel;
    EXPECT_EQ(store->admit(listed, "10.0.0.1", tunnel.fd, t0).verdict, Verdict::Refused);
    EXPECT_EQ(store->admit(random_key(), "10.0.0.1", tunnel.fd, t0).verdict, Verdict::Refused);
    EXPECT_FALSE(store->computers());
    EXPECT_FALSE(store->forget(config::Base64::encode(listed)));

    // The owner pairs anew: that computer is the list, the old text kept.
    auto mine = random_key();
    store->remember_code(code_for(mine), t0);
    EXPECT_EQ(store->admit(mine, "10.0.0.2", tunnel.fd, t0).verdict, Verdict::Paired);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(tarn::testing::read_file(file.string() + ".broken"), c.text);
    auto list = store->computers();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].key, mine);
    EXPECT_EQ(load()->state(), PairedComputers::State::Listed);
  }
}

TEST_F(Store, ForgettingAComputerEndsItsTunnelsAndOnlyThem) {
  auto a = random_key(), b = random_key();
  write(config::paired_computers_json({entry(a), entry(b)}));
  auto store = load();
  FakeTunnel a1, a2, b1;
  auto ta1 = store->admit(a, "10.0.0.1", a1.fd, t0);
  auto ta2 = store->admit(a, "10.0.0.1", a2.fd, t0);
  auto tb1 = store->admit(b, "10.0.0.3", b1.fd, t0);
  EXPECT_EQ(store->tunnels(), 3u);
  struct Case {
    const char* name;
    std::string which;
  } unknown[] = {
      {"a key never paired", config::Base64::encode(random_key())},
      {"a fingerprint never paired", tunnel::key_fingerprint(random_key())},
      {"neither", "laptop"},
      {"nothing", ""},
  };
  for (const auto& c : unknown) {
    auto failed = store->forget(c.which);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message(), "no paired computer has the key or fingerprint " + c.which);
  }
  auto gone = store->forget(config::Base64::encode(a));
  ASSERT_TRUE(gone) << gone.error().report();
  EXPECT_EQ(gone->key, a);
  EXPECT_TRUE(a1.ended());
  EXPECT_TRUE(a2.ended());
  EXPECT_FALSE(b1.ended());
  EXPECT_EQ(store->tunnels(), 1u);
  EXPECT_EQ(logs.find("forgot computer " + tunnel::key_fingerprint(a) + " and ended its 2 tunnels")
                .size(),
            1u);
  // By fingerprint, with no tunnel open: the list is now empty, which lets
  // nobody in (it is no open door).
  tb1.tunnel = {};
  EXPECT_TRUE(store->forget(tunnel::key_fingerprint(b)));
  ASSERT_TRUE(store->save());
  auto after = load();
  EXPECT_EQ(after->state(), PairedComputers::State::Listed);
  EXPECT_TRUE(after->computers()->empty());
  FakeTunnel t;
  EXPECT_EQ(after->admit(a, "10.0.0.1", t.fd, t0).verdict, Verdict::Refused);
}

TEST_F(Store, ATunnelThatEndedIsNoLongerShutDown) {
  auto a = random_key();
  write(config::paired_computers_json({entry(a)}));
  auto store = load();
  FakeTunnel t;
  {
    auto admitted = store->admit(a, "10.0.0.1", t.fd, t0);
    ASSERT_TRUE(admitted.served());
    auto moved = std::move(admitted.tunnel);
    EXPECT_EQ(store->tunnels(), 1u);
  }
  EXPECT_EQ(store->tunnels(), 0u);
  ASSERT_TRUE(store->forget(config::Base64::encode(a)));
  EXPECT_FALSE(t.ended()) << "its descriptor may belong to another socket by now";
}

TEST_F(Store, AFailedWriteSaysWhyAndIsTriedAgainByTheNextSave) {
  auto store = load();
  fs::create_directories(file / "in the way");
  auto mine = random_key();
  store->remember_code(code_for(mine), t0);
  FakeTunnel t;
  ASSERT_EQ(store->admit(mine, "10.0.0.1", t.fd, t0).verdict, Verdict::Paired);
  auto failed = store->save();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to save computers.json");
  fs::remove_all(file);
  ASSERT_TRUE(store->save());
  EXPECT_EQ(load()->computers()->size(), 1u);
}

}  // namespace
}  // namespace tarn::daemon
