/*
 * Generates a key pair, saves it over an older, longer file with mode 0644, and checks that the
 * result has mode 0600, holds exactly the encoded JSON and decodes to the same two keys.
 */
#include "tarn/daemon/keys.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tarn::daemon {
namespace {

namespace fs = std::filesystem;

TEST(KeyFile, SaveLeavesTheFilePrivateWhetherNewOrReplaced) {
  std::string pattern = (fs::temp_directory_path() / "tarn-keys-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  auto path = key_file_path(dir);
  std::ofstream(path) << "an old, longer key file that must not leave a tail behind";
  ::chmod(path.c_str(), 0644);

  auto keypair = generate_keys();
  ASSERT_TRUE(keypair);
  auto json = encode_keypair(*keypair);
  ASSERT_TRUE(json);
  ASSERT_TRUE(save_keypair(path, *json));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, *json);
  auto back = decode_keypair(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->private_key, keypair->private_key);
  EXPECT_EQ(back->public_key, keypair->public_key);
  // The opening {"p":" takes offsets 0 to 5, so the public key text has to start at offset 6, as
  // the first member.
  EXPECT_EQ(text.find(public_key_text(*keypair)), 6u);  // {"p":"<here>
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarn::daemon
