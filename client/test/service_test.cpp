// The background service: the unit and agent files, what is asked of the
// service manager, and the state file of a running gateway.
#include "tarn/client/service.hpp"
#include "tarn/base/file.hpp"
#include "tarn/testing/files.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fstream>

namespace tarn::client {
namespace {

using tarn::testing::read_file;

namespace fs = std::filesystem;

TEST(Systemd, InstanceNamesAreEscapedAsSystemdDoes) {
  struct Case {
    std::string name, escaped;
  };
  // Escaping goes by bytes, not characters: "é" is two bytes in UTF-8 and becomes two \x groups. A
  // "-" has to be escaped as well, since systemd unescapes a bare "-" to "/".
  for (const auto& c : std::vector<Case>{
           {"phone", "phone"},
           {"iPhone-de-Zoé", "iPhone\\x2dde\\x2dZo\\xc3\\xa9"},
           {"my_pad.2", "my_pad.2"},
           {"手机", "\\xe6\\x89\\x8b\\xe6\\x9c\\xba"},
       }) {
    EXPECT_EQ(systemd_escape(c.name), c.escaped) << c.name;
    EXPECT_EQ(systemd_unit_name(c.name), "tarn-connect@" + c.escaped + ".service");
  }
}

TEST(Systemd, TheUnitRunsConnectForItsInstance) {
  auto text = systemd_unit_text("/opt/my tools/tarn%1", std::string("/home/u/conf"));
  // The program quoted (a space in its path), "%" doubled so that systemd
  // does not take it for a specifier; %I is the unescaped instance name.
  EXPECT_NE(text.find("\nExecStart=\"/opt/my tools/tarn%%1\" connect %I\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nSuccessExitStatus=130 143\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"XDG_CONFIG_HOME=/home/u/conf\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[Install]\nWantedBy=default.target\n"), std::string::npos) << text;
  EXPECT_EQ(systemd_unit_text("/usr/bin/tarn", std::nullopt).find("Environment="),
            std::string::npos);
}

// The agent file is read by launchd; libplist reads it as launchd would.
TEST(Launchd, TheAgentIsAPropertyListThatRunsConnect) {
  auto text = launchd_plist("/Applications/T & T/tarn", "Zoé<3",
                            utf8_path("/Users/z/Library/Logs/tarn-Zoé<3.log"),
                            std::string("/Users/z/conf"));
  plist_t root = nullptr;
  plist_from_xml(text.data(), uint32_t(text.size()), &root);
  ASSERT_NE(root, nullptr) << text;
  ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
  auto string_of = [](plist_t node) {
    char* s = nullptr;
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::string("<none>");
    plist_get_string_val(node, &s);
    std::string out(s);
    free(s);
    return out;
  };
  EXPECT_EQ(string_of(plist_dict_get_item(root, "Label")), "local.tarn.connect.Zoé<3");
  plist_t args = plist_dict_get_item(root, "ProgramArguments");
  ASSERT_NE(args, nullptr);
  ASSERT_EQ(plist_get_node_type(args), PLIST_ARRAY);
  ASSERT_EQ(plist_array_get_size(args), 3u);
  EXPECT_EQ(string_of(plist_array_get_item(args, 0)), "/Applications/T & T/tarn");
  EXPECT_EQ(string_of(plist_array_get_item(args, 1)), "connect");
  EXPECT_EQ(string_of(plist_array_get_item(args, 2)), "Zoé<3");
  uint8_t yes = 0;
  plist_get_bool_val(plist_dict_get_item(root, "RunAtLoad"), &yes);
  EXPECT_TRUE(yes);
  plist_t keep = plist_dict_get_item(root, "KeepAlive");
  ASSERT_NE(keep, nullptr);
  uint8_t on_success = 1;
  plist_get_bool_val(plist_dict_get_item(keep, "SuccessfulExit"), &on_success);
  EXPECT_FALSE(on_success) << "restarted after a failure only";
  EXPECT_EQ(string_of(plist_dict_get_item(plist_dict_get_item(root, "EnvironmentVariables"),
                                          "XDG_CONFIG_HOME")),
            "/Users/z/conf");
  EXPECT_EQ(string_of(plist_dict_get_item(root, "StandardErrorPath")),
            "/Users/z/Library/Logs/tarn-Zoé<3.log");
  plist_free(root);
}

// A stand-in for systemctl that records what it is asked and does what
// systemctl does to the unit folder on enable and disable.
struct FakeSystemctl {
  // Has to be the folder the manager under test was given, and set before the first call.
  fs::path unit_dir;
  std::vector<std::string> calls;
  // When not zero, the status that "enable" exits with; no link is made then.
  int fail_on_enable = 0;
  // What "is-active" prints. Only "active" exits with 0, any other word with 3.
  std::string active = "active";

  ProgramOutput operator()(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    if (argv.size() < 3 || argv[0] != "systemctl" || argv[1] != "--user")
      return {2, "", "bad call"};
    auto wants = unit_dir / "default.target.wants";
    if (argv[2] == "enable") {
      if (fail_on_enable)
        return {fail_on_enable, "", "Failed to connect to bus: No medium found\n"};
      fs::create_directories(wants);
      // A link, as systemctl makes; a file where the system has none (Wine).
      std::error_code no_links;
      fs::create_symlink(unit_dir / "tarn-connect@.service", wants / argv.back(), no_links);
      if (no_links) std::ofstream(wants / argv.back()) << "";
    } else if (argv[2] == "disable") {
      fs::remove(wants / argv.back());
    } else if (argv[2] == "is-active") {
      return {active == "active" ? 0 : 3, active + "\n", ""};
    }
    return {0, "", ""};
  }
};

TEST(Systemd, InstallAndRemoveAskSystemctlInOrder) {
  if (fs::path::preferred_separator == '\\') {
    GTEST_SKIP()
        << "systemd's escaped unit names hold backslashes, which separate folders on Windows";
  }
  tarn::testing::TempDir dir{"service"};
  auto fake = std::make_shared<FakeSystemctl>();
  fake->unit_dir = dir.path() / "systemd" / "user";
  auto manager = systemd_services({"/usr/bin/tarn", fake->unit_dir, {}, std::nullopt},
                                  [fake](const auto& argv) { return (*fake)(argv); });
  EXPECT_FALSE(manager->state("phone").installed);
  auto removed = manager->remove("phone");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(fake->calls.empty());

  auto file = manager->install("phone");
  ASSERT_TRUE(file) << file.error().report();
  EXPECT_EQ(*file, fake->unit_dir / "tarn-connect@.service");
  EXPECT_EQ(read_file(*file), systemd_unit_text("/usr/bin/tarn", std::nullopt));
  ASSERT_TRUE(manager->install("Zoé"));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{
                             "systemctl --user daemon-reload",
                             "systemctl --user enable --now tarn-connect@phone.service",
                             "systemctl --user daemon-reload",
                             "systemctl --user enable --now tarn-connect@Zo\\xc3\\xa9.service",
                         }));
  auto state = manager->state("phone");
  EXPECT_TRUE(state.installed);
  EXPECT_EQ(state.state, "running");
  fake->active = "failed";
  EXPECT_EQ(manager->state("phone").state, "failed");

  fake->calls.clear();
  ASSERT_TRUE(manager->remove("phone"));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{
                             "systemctl --user disable --now tarn-connect@phone.service"}));
  EXPECT_TRUE(fs::exists(*file)) << "the other device still uses the template";
  ASSERT_TRUE(manager->remove("Zoé"));
  EXPECT_FALSE(fs::exists(*file)) << "the last device takes the template with it";
  EXPECT_FALSE(manager->state("Zoé").installed);
}

TEST(Systemd, AFailedEnableSaysWhatSystemctlSaid) {
  tarn::testing::TempDir dir{"service"};
  auto fake = std::make_shared<FakeSystemctl>();
  fake->unit_dir = dir.path();
  fake->fail_on_enable = 1;
  auto manager = systemd_services({"/usr/bin/tarn", dir.path(), {}, std::nullopt},
                                  [fake](const auto& argv) { return (*fake)(argv); });
  auto file = manager->install("phone");
  ASSERT_FALSE(file);
  EXPECT_EQ(
      file.error().to_string(),
      "'systemctl --user enable --now tarn-connect@phone.service' failed: exited with status 1: "
      "Failed to connect to bus: No medium found");
  EXPECT_NE(manager->help().find("loginctl enable-linger"), std::string::npos);
}

TEST(StateFile, OneGatewayPerDeviceAndNoStaleState) {
  tarn::testing::TempDir dir{"service"};
  EXPECT_EQ(runtime_dir(std::string("/run/user/1000"), "/p").generic_string(),
            "/run/user/1000/tarn");
  EXPECT_EQ(runtime_dir(std::nullopt, "/home/u/.config/tarn").generic_string(),
            "/home/u/.config/tarn/run");
  EXPECT_FALSE(read_gateway_state(dir.path(), "phone"));
  {
    auto held = StateFile::claim(dir.path(), "phone");
    ASSERT_TRUE(held) << held.error().report();
    held->publish({0, "connected", "http://127.0.0.1:4918/"});
    auto seen = read_gateway_state(dir.path(), "phone");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->state, "connected");
    EXPECT_EQ(seen->url, "http://127.0.0.1:4918/");
    EXPECT_EQ(seen->pid, platform::current_process_id());
    held->publish({0, "reconnecting", "http://127.0.0.1:4918/"});
    EXPECT_EQ(read_gateway_state(dir.path(), "phone")->state, "reconnecting");

    auto second = StateFile::claim(dir.path(), "phone");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_NE(second.error().message().find("is running already (process " +
                                            std::to_string(platform::current_process_id())),
              std::string::npos)
        << second.error().message();
    EXPECT_TRUE(StateFile::claim(dir.path(), "other"));
  }
  EXPECT_FALSE(read_gateway_state(dir.path(), "phone"));
  // A file left by a gateway that was killed holds no lock: it is no
  // running gateway's.
  std::ofstream(dir.path() / "phone.state") << "pid = 1\nstate = connected\nurl = x\n";
  EXPECT_FALSE(read_gateway_state(dir.path(), "phone"));
}

}  // namespace
}  // namespace tarn::client
