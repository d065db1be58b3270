#include "tarn/daemon/keypair_store.hpp"

#include "dav_call.hpp"
#include "tarn/config/base64.hpp"
#include "tarn/daemon/commands.hpp"
#include "tarn/testing/files.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

namespace tarn::daemon {
namespace {

using tarn::testing::read_file;

namespace fs = std::filesystem;

struct KeyDir : ::testing::Test {
  std::optional<tarn::testing::TempDir> tmp;
  fs::path dir;
  fs::path path;
  void SetUp() override {
    dir = tmp.emplace("keys").path();
    path = key_file_path(dir);
  }
  void TearDown() override { tmp.reset(); }

  // Uses lstat so that a symbolic link is reported as itself and not as the file it points to.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    // A directory is listed in no particular order, so the names are sorted before tests compare
    // them.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Builds a key file with keys of any length. The public key is filled with 7 and the private one
// with 9, so that a mix-up of the two would show.
std::string record(std::size_t public_len, std::size_t private_len) {
  auto text = [](std::size_t n, std::uint8_t fill) {
    return config::Base64::encode(std::vector<std::uint8_t>(n, fill));
  };
  return R"({"p":")" + text(public_len, 7) + R"(","s":")" + text(private_len, 9) + R"("})";
}

TEST(DecodeKeypair, KeysMustHaveTheDiffieHellmanLength) {
  struct Case {
    std::string text;
    bool usable;
  } cases[] = {
      {record(32, 32), true},
      {record(32, 31), false},  // the handshake would refuse it on every
                                // connection
      {record(32, 33), false},
      {record(32, 0), false},
      {record(32, 64), false},
      {record(31, 32), false},
      {record(0, 32), false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto keypair = decode_keypair(c.text);
    EXPECT_EQ(bool(keypair), c.usable) << c.text;
    if (!keypair) {
      EXPECT_EQ(keypair.error().kind(), ErrorKind::InvalidData) << c.text;
    }
  }
}

TEST_F(KeyDir, AKeyFileWithKeysOfAnotherLengthIsReplacedLikeAnyUnusableOne) {
  for (auto [public_len, private_len] : {std::pair{32, 31}, {32, 33}, {31, 32}}) {
    std::ofstream(path) << record(public_len, private_len);
    auto keypair = load_or_create_keypair(dir);
    EXPECT_EQ(keypair.private_key.size(), 32u);
    EXPECT_EQ(keypair.public_key.size(), 32u);
    auto saved = decode_keypair(read_file(path));
    ASSERT_TRUE(saved);
    // The key returned must also be the one on disk, or the daemon would come back with another
    // identity after a restart.
    EXPECT_EQ(saved->private_key, keypair.private_key);
    EXPECT_EQ(mode_of(path), 0600u);
  }
  // A usable file is taken as it is.
  std::ofstream(path) << record(32, 32);
  // The fill value 7 comes back, so the key was read from the file and not generated.
  EXPECT_EQ(load_or_create_keypair(dir).public_key, std::vector<std::uint8_t>(32, 7));
  EXPECT_EQ(read_file(path), record(32, 32));
}

TEST_F(KeyDir, SaveLeavesTheFilePrivateWhetherNewOrReplaced) {
  std::ofstream(path) << "an old, longer key file that must not leave a tail behind";
  ::chmod(path.c_str(), 0644);

  auto keypair = generate_keys();
  ASSERT_TRUE(keypair);
  auto json = encode_keypair(*keypair);
  ASSERT_TRUE(json);
  ASSERT_TRUE(save_keypair(path, *json));
  EXPECT_EQ(mode_of(path), 0600u);

  std::string text = read_file(path);
  EXPECT_EQ(text, *json);
  auto back = decode_keypair(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->private_key, keypair->private_key);
  EXPECT_EQ(back->public_key, keypair->public_key);
  // The public key starts right after the six characters {"p":" and is stored in the same text
  // form that clients are given.
  EXPECT_EQ(text.find(public_key_text(*keypair)), 6u);  // {"p":"<here>
  EXPECT_EQ(entries(), std::vector<std::string>{"tarn.key"});
}

TEST_F(KeyDir, SaveReplacesSymbolicLinksAndNeverWritesThroughThem) {
  fs::create_directory(dir / "elsewhere");
  const std::string untouched = "somebody else's file";
  std::ofstream(dir / "elsewhere" / "target") << untouched;
  auto json = encode_keypair(*generate_keys());
  ASSERT_TRUE(json);

  // A link at the key file's name, and one at the name it is written under
  // first.
  fs::create_symlink(dir / "elsewhere" / "target", path);
  // Opening this name without care would follow the link and overwrite the target, even if the
  // final step replaced the link at the key's own name.
  fs::create_symlink(dir / "elsewhere" / "target", key_file_temp_path(path));
  ASSERT_TRUE(save_keypair(path, *json));
  EXPECT_EQ(read_file(dir / "elsewhere" / "target"), untouched);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_file(path), *json);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"elsewhere", "tarn.key"}));
}

// Writes larger than `bytes` fail (EFBIG) while it lives.
struct FileSizeLimit {
  rlimit old{};
  void (*old_handler)(int);
  explicit FileSizeLimit(rlim_t bytes) {
    // Going over the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
    // the write fails with EFBIG instead.
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Lowers only the soft limit and keeps the hard one, so that the destructor may raise it
    // again.
    rlimit limit{bytes, old.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Comes after the limit is lifted, so no write can meet the low limit with the old handler
    // back in place.
    std::signal(SIGXFSZ, old_handler);
  }
};

TEST_F(KeyDir, AFailedSaveLeavesTheOldFileWholeAndNothingBeside) {
  const std::string old = record(32, 32);
  std::ofstream(path) << old;
  auto json = encode_keypair(*generate_keys());
  ASSERT_TRUE(json);
  {
    // 16 bytes is less than the JSON of any usable key pair, so the save fails partway through
    // writing. The scope ends before the files are examined.
    FileSizeLimit limit(16);
    auto saved = save_keypair(path, *json);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().raw_os_error(), EFBIG);
  }
  EXPECT_EQ(read_file(path), old);
  EXPECT_EQ(entries(), std::vector<std::string>{"tarn.key"});
}

TEST_F(KeyDir, AFailedRegenerationKeepsTheIdentityOnDiskAndInMemory) {
  // A leftover of a save the process did not live to finish goes at start.
  std::ofstream(key_file_temp_path(path)) << "half a key";
  auto& store = keypair_store(dir);
  EXPECT_EQ(entries(), std::vector<std::string>{"tarn.key"});
  const std::string old_file = read_file(path);
  asio::io_context ctx;
  CommandContext context{{dir, dir / "sock", dir / "mobile"}, ctx.get_executor(), 28988, nullptr};
  const std::string old_key = *testing::run_task(pubkey_command(context));
  {
    FileSizeLimit limit(16);
    auto failed = testing::run_task(regenerate_keys_command(context));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string().rfind(
                  "failed to generate keys: failed to save keypair! aborting", 0),
              0u)
        << failed.error().to_string();
  }
  EXPECT_EQ(read_file(path), old_file);
  EXPECT_EQ(entries(), std::vector<std::string>{"tarn.key"});
  EXPECT_EQ(*testing::run_task(pubkey_command(context)), old_key);

  // And the next one goes through: file, reply and memory agree.
  auto replaced = testing::run_task(regenerate_keys_command(context));
  ASSERT_TRUE(replaced) << replaced.error().report();
  EXPECT_NE(*replaced, old_key);
  EXPECT_EQ(*testing::run_task(pubkey_command(context)), *replaced);
  auto on_disk = decode_keypair(read_file(path));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(public_key_text(*on_disk), *replaced);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"tarn.key"});
  (void)store;
}

}  // namespace
}  // namespace tarn::daemon
