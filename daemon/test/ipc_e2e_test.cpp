// The control socket of the real tarn_server, driven through tarnctl.
#include "tarn/testing/device_data.hpp"
#include "tarn/testing/sandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <set>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::Identifier;
using testing::PlistEncoding;
using testing::Sandbox;

const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kKey = kStorage + "/tarn.key";
const std::string kSocket = "/tmp/local.tarn.daemon.sock";

struct IpcTest : ::testing::Test {
  Sandbox sandbox;

  void start() {
    sandbox.spawn({testing::program_path("tarn_server")});
    ASSERT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s));
  }
  Sandbox::Output ctl(std::vector<std::string> args) {
    args.insert(args.begin(), testing::program_path("tarnctl"));
    return sandbox.run(args);
  }
  std::string reply(std::vector<std::string> args) {
    auto out = ctl(std::move(args));
    EXPECT_EQ(out.status, 0) << out.err;
    if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }
  std::string key_file_p() {
    return nlohmann::json::parse(*sandbox.read_file(kKey))["p"].get<std::string>();
  }
};

TEST_F(IpcTest, StaleSocketFileIsReplacedAndPubkeyMatchesTheKeyFile) {
  sandbox.write_file(kSocket, "left over from an earlier run");
  start();
  EXPECT_EQ(reply({"pubkey"}), key_file_p());
}

TEST_F(IpcTest, RegenerateKeysReplacesTheKeyEverywhere) {
  start();
  std::string original = reply({"pubkey"});
  std::string first = reply({"regenerate-keys"});
  EXPECT_EQ(reply({"pubkey"}), first);
  std::string second = reply({"regenerate-keys"});
  EXPECT_EQ(reply({"pubkey"}), second);
  EXPECT_NE(first, original);
  EXPECT_NE(second, first);
  EXPECT_EQ(key_file_p(), second);
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.host(kKey).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[INFO] regenerated keys, new public key is " + second));
}

TEST_F(IpcTest, RegenerateKeysRecreatesAMissingStorageDirectory) {
  start();
  std::filesystem::remove_all(sandbox.host(kStorage));
  std::string key = reply({"regenerate-keys"});
  EXPECT_EQ(key_file_p(), key);
}

TEST_F(IpcTest, BundlesAndICloudBundlesListTheDevicesContainers) {
  auto groups = sandbox.host("/var/mobile/Containers/Shared/AppGroup");
  auto data = sandbox.host("/var/mobile/Containers/Data/Application");
  testing::write_container(groups / "1", Identifier::of("group.com.example.shared"), PlistEncoding::Binary);
  testing::write_container(data / "2", Identifier::of("com.example.notes"), PlistEncoding::Xml);
  testing::write_container(data / "3", Identifier::of("  "), PlistEncoding::Xml);  // blank: left out
  testing::write_container(data / "4", Identifier::number(), PlistEncoding::Binary);
  auto icloud = "/var/mobile/Library/Mobile Documents/";
  sandbox.make_dirs(icloud + std::string("iCloud~com~example~notes"));
  sandbox.make_dirs(icloud + std::string("com~apple~CloudDocs"));
  sandbox.make_dirs(icloud + std::string("   "));
  start();

  auto bundles = nlohmann::json::parse(reply({"bundles"})).get<std::set<std::string>>();
  EXPECT_EQ(bundles, (std::set<std::string>{"group.com.example.shared", "com.example.notes"}));
  auto names = nlohmann::json::parse(reply({"icloud-bundles"})).get<std::set<std::string>>();
  EXPECT_EQ(names, (std::set<std::string>{"iCloud.com.example.notes", "com.apple.CloudDocs"}));
}

TEST_F(IpcTest, EmptyListsAndMissingFolders) {
  sandbox.make_dirs("/var/mobile/Containers/Shared/AppGroup");
  sandbox.make_dirs("/var/mobile/Containers/Data/Application");
  start();
  EXPECT_EQ(reply({"bundles"}), "[]");
  auto out = ctl({"icloud-bundles"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog, "[ERROR] processing IPC reply errored: failed to list icloud bundles\n"));
}

TEST_F(IpcTest, MissingContainerFolderFailsBundlesAndIsTriedAgain) {
  start();
  auto out = ctl({"bundles"});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog, "[ERROR] processing IPC reply errored: failed to list app bundles\n"));
  // Nothing half-built was kept: once the folders exist the next use builds the map.
  testing::write_container(sandbox.host("/var/mobile/Containers/Shared/AppGroup/1"),
                           Identifier::of("group.a"), PlistEncoding::Xml);
  sandbox.make_dirs("/var/mobile/Containers/Data/Application");
  EXPECT_EQ(reply({"bundles"}), "[\"group.a\"]");
}

TEST_F(IpcTest, TarnctlSaysWhenTheDaemonIsNotRunning) {
  auto out = ctl({"pubkey"});
  EXPECT_EQ(out.status, 3);
  EXPECT_NE(out.err.find("cannot reach the daemon"), std::string::npos) << out.err;
}

}  // namespace
}  // namespace tarn
