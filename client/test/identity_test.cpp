// This computer's identity: made once and kept, owner-only, never replaced
// when it cannot be read.
#include "tarn/client/identity.hpp"
#include "tarn/config/keypair.hpp"
#include "tarn/testing/temp_dir.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel/pairing_proof.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tarn::client {
namespace {

namespace fs = std::filesystem;

struct IdentityTest : ::testing::Test {
  tarn::testing::TempDir tmp{"identity"};
  fs::path dir = tmp.path() / "config" / "tarn";
  fs::path file = dir / kIdentityFile;

  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  static std::string content(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& text, mode_t file_mode = 0600) {
    fs::create_directories(dir);
    std::ofstream(file) << text;
    ASSERT_EQ(::chmod(file.c_str(), file_mode), 0);
  }
};

TEST_F(IdentityTest, IsMadeOnceOwnerOnlyAndKept) {
  auto none = read_identity(dir);
  ASSERT_TRUE(none) << none.error().report();
  EXPECT_FALSE(*none);

  auto made = load_or_create_identity(dir);
  ASSERT_TRUE(made) << made.error().report();
  EXPECT_EQ(made->path, file);
  EXPECT_EQ(made->public_key().size(), 32u);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(made->fingerprint(), tunnel::key_fingerprint(made->public_key()));

  // The same keypair every time after, for every tunnel and every command.
  auto again = load_or_create_identity(dir);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(again->keys.public_key, made->keys.public_key);
  EXPECT_EQ(again->keys.private_key, made->keys.private_key);
  auto read = read_identity(dir);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->keys.private_key, made->keys.private_key);

  // The file is the key file record; its public half belongs to its
  // private half.
  auto record = config::KeypairHelper::from_json(content(file));
  ASSERT_TRUE(record) << record.error().report();
  EXPECT_EQ(record->public_key, made->keys.public_key);
  auto derived = tunnel::noise::public_key_of(record->private_key).value();
  EXPECT_EQ(std::vector<std::uint8_t>(derived.begin(), derived.end()), made->keys.public_key);
}

// Two commands started at the same moment (two services at login) must
// not end up with two keys: the device would know only one of them.
TEST_F(IdentityTest, ProcessesMakingItAtOnceGetTheSameKey) {
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(dir);
    constexpr int kThreads = 6;
    std::vector<std::vector<std::uint8_t>> keys(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto identity = load_or_create_identity(dir);
        if (identity) keys[i] = identity->keys.public_key;
      });
    }
    for (auto& t : threads) t.join();
    auto kept = read_identity(dir).value();
    ASSERT_TRUE(kept);
    for (const auto& key : keys) ASSERT_EQ(key, kept->keys.public_key) << "round " << round;
    // Nothing left behind but the one file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

TEST_F(IdentityTest, ADamagedFileIsAnErrorAndStaysAsItIs) {
  auto pair = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  auto other = tunnel::noise::generate_keypair(tunnel::noise_params()).value();
  auto record = [](const std::vector<std::uint8_t>& p, const std::vector<std::uint8_t>& s) {
    return config::KeypairHelper::copy_of(p, s).to_json();
  };
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not JSON", "hello"},
      {"cut short", record(pair.public_key, pair.private_key).substr(0, 40)},
      {"short private key", record(pair.public_key, std::vector<std::uint8_t>(31, 1))},
      {"public key of another", record(other.public_key, pair.private_key)},
      {"far too large", std::string(8192, ' ') + record(pair.public_key, pair.private_key)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    auto read = read_identity(dir);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().outer_code(), IdentityErrc::damaged) << read.error().report();
    auto got = load_or_create_identity(dir);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().outer_code(), IdentityErrc::damaged) << got.error().report();
    EXPECT_NE(got.error().message().find(file.string()), std::string::npos) << got.error().report();
    EXPECT_NE(identity_hint(got.error()).find("pair each device"), std::string::npos);
    EXPECT_EQ(content(file), c.text);  // not replaced
  }
}

TEST_F(IdentityTest, AFileOthersMayReadIsRefused) {
  auto made = load_or_create_identity(dir);
  ASSERT_TRUE(made) << made.error().report();
  auto text = content(file);
  for (mode_t m : {0640, 0604, 0620, 0666}) {
    ASSERT_EQ(::chmod(file.c_str(), m), 0);
    auto got = load_or_create_identity(dir);
    ASSERT_FALSE(got) << std::oct << m;
    EXPECT_EQ(got.error().outer_code(), IdentityErrc::exposed) << got.error().report();
    EXPECT_NE(identity_hint(got.error()).find("chmod 600"), std::string::npos);
    EXPECT_EQ(content(file), text);
  }
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);  // read-only for its owner is fine
  auto ok = load_or_create_identity(dir);
  ASSERT_TRUE(ok) << ok.error().report();
  EXPECT_EQ(ok->keys.public_key, made->keys.public_key);
}

}  // namespace
}  // namespace tarn::client
