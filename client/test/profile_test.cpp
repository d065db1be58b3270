// Device profiles on disk: where they live, what they hold, who may read
// them, and how broken ones are reported.
#include "tarn/client/profile.hpp"
#include "tarn/testing/files.hpp"
#include "tarn/testing/private_files.hpp"
#include "tarn/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tarn::client {
namespace {

namespace fs = std::filesystem;

// A 32-byte key as base64 text.
const std::string kKey = config::Base64::encode(std::vector<std::uint8_t>(32, 7));

// A valid connection in which only the host name varies. The key is the same each time, so to
// free_name all samples are one and the same device.
config::ConnectionConfig sample(std::string host = "Pauls-iPhone") {
  return {"192.168.1.20", 28988, std::move(host), kKey};
}

struct ProfileStoreTest : ::testing::Test {
  std::optional<tarn::testing::TempDir> tmp;
  fs::path root;
  void SetUp() override { root = tmp.emplace("profile").path(); }
  void TearDown() override { tmp.reset(); }
  ProfileStore store() const { return ProfileStore(root / "config" / "tarn"); }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(store().dir());
    std::ofstream(store().path_of(name)) << text;
  }
};

TEST(ProfileDir, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // "" for an error
  };
  for (const auto& c : std::vector<Case>{
           {"/x/conf", "/home/u", "/x/conf/tarn"},
           {std::nullopt, "/home/u", "/home/u/.config/tarn"},
           {"", "/home/u", "/home/u/.config/tarn"},
           {"relative/conf", "/home/u", "/home/u/.config/tarn"},  // relative: ignored
           {std::nullopt, std::nullopt, ""},
           {std::nullopt, "not/absolute", ""},
       }) {
    auto dir = profile_dir(c.xdg, c.home);
    if (c.want.empty()) {
      EXPECT_FALSE(dir) << c.xdg.value_or("-") << " " << c.home.value_or("-");
    } else {
      ASSERT_TRUE(dir) << dir.error().to_string();
      EXPECT_EQ(dir->generic_string(), c.want);
    }
  }
}

TEST(ProfileNames, HostNamesBecomeSafeFileNames) {
  struct Case {
    std::string host, name;
  };
  for (const auto& c : std::vector<Case>{
           {"Pauls-iPhone", "Pauls-iPhone"},
           {"Pauls-iPhone.local", "Pauls-iPhone"},
           {"Paul's iPhone", "Paul-s-iPhone"},
           {"../../etc/passwd", "etc-passwd"},
           {"/", "device"},
           {"", "device"},
           {"..", "device"},
           {"Ünïcode Phone", "Ünïcode-Phone"},
           {"iPhone-de-Zoé", "iPhone-de-Zoé"},
           {"iPhone de Zoé.local", "iPhone-de-Zoé"},
           {"Телефон", "Телефон"},
           {"手机", "手机"},
           {"a\u200Bb\u202Ec", "a-b-c"},     // invisible marks and direction overrides
           {"bad\xff\xfeutf8", "bad-utf8"},  // not UTF-8
           {"over\xc0\xafong", "over-ong"},  // an overlong "/"
           {"\xed\xa0\x80x", "x"},           // a surrogate
           {std::string(100, 'a'), std::string(64, 'a')},
           {[] {  // 64 characters of three bytes each: cut to the byte limit
              std::string s;
              for (int i = 0; i < 70; ++i) s += "手";
              return s;
            }(),
            [] {
              std::string s;
              for (std::size_t i = 0; i < kMaxProfileNameBytes / 3; ++i) s += "手";
              return s;
            }()},
       }) {
    auto name = profile_name_for_host(c.host);
    EXPECT_EQ(name, c.name) << c.host;
    EXPECT_TRUE(is_valid_profile_name(name)) << name;
  }
  for (const char* bad :
       {"", ".x", "-x", "a/b", "a b", "a\\b", "a\u00A0b", "a\u200Db", "\xc3", "a\x7f"}) {
    EXPECT_FALSE(is_valid_profile_name(bad)) << bad;
  }
  for (const char* good : {"é", "Zoé", "iPhone-de-Zoé", "手机", "a.b_c-d"}) {
    EXPECT_TRUE(is_valid_profile_name(good)) << good;
  }
  EXPECT_FALSE(is_valid_profile_name(std::string(65, 'a')));
  EXPECT_TRUE(is_valid_profile_name(std::string(64, 'a')));
}

TEST(CheckConnection, NamesTheBadField) {
  struct Case {
    config::ConnectionConfig c;
    std::string says;
  };
  auto with = [](auto change) {
    auto c = sample();
    change(c);
    return c;
  };
  for (const auto& c : std::vector<Case>{
           {with([](auto& c) { c.ip = "phone.local"; }), "not an IP address"},
           {with([](auto& c) { c.port = 0; }), "port 0"},
           {with([](auto& c) { c.pubkey = "not base64!"; }), "pubkey is not base64"},
           {with([](auto& c) {
              c.pubkey = config::Base64::encode(std::vector<std::uint8_t>(31, 1));
            }),
            "31 bytes"},
       }) {
    auto r = check_connection(c.c);
    ASSERT_FALSE(r) << c.says;
    EXPECT_NE(r.error().to_string().find(c.says), std::string::npos) << r.error().to_string();
  }
  EXPECT_TRUE(check_connection(sample()));
  EXPECT_EQ(public_key_of(sample()), std::vector<std::uint8_t>(32, 7));
}

TEST_F(ProfileStoreTest, SaveLoadRoundTripWithPrivateModes) {
  Profile p{"phone", sample("Paul's iPhone")};
  ASSERT_TRUE(store().save(p));
  EXPECT_EQ(tarn::testing::not_private_because(store().dir()), "");
  EXPECT_EQ(tarn::testing::not_private_because(store().path_of("phone")), "");
  auto back = store().load("phone");
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(back->name, "phone");
  EXPECT_EQ(back->connection, p.connection);
  // The file is the configuration text the device exports, so it reads back
  // as one too.
  std::string text = tarn::testing::read_file(store().path_of("phone"));
  EXPECT_EQ(config::ConnectionConfig::from_toml(text).value(), p.connection);

  // Saving again replaces it, and leaves no temporary files behind.
  p.connection.ip = "10.0.0.2";
  ASSERT_TRUE(store().save(p));
  EXPECT_EQ(store().load("phone")->connection.ip, "10.0.0.2");
  EXPECT_EQ(std::distance(fs::directory_iterator(store().dir()), fs::directory_iterator()), 1);
}

// One bad file must not make the whole listing fail: list succeeds, and each entry carries its own
// connection or error.
TEST_F(ProfileStoreTest, ListIsSortedAndShowsBrokenFiles) {
  ASSERT_TRUE(store().save({"zeta", sample()}));
  ASSERT_TRUE(store().save({"alpha", sample()}));
  write("broken", "ip = '1.2.3.4'\nport = 'x'\n");
  // This one is well-formed and has every field, but the four base64 characters decode to only 3
  // bytes, which is the size the error has to mention.
  write("badkey", "ip = '1.2.3.4'\nport = 1\nhostname = 'h'\npubkey = 'AAAA'\n");
  // Left out of the listing because of the spaces in its name, as notes.txt is because of its
  // ending. Neither is reported as broken.
  write("not a profile name", "");
  std::ofstream(store().dir() / "notes.txt") << "ignored";
  auto all = store().list();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& p : *all) names.push_back(p.name);
  // Sorted by name, although zeta was saved first. The index checks below rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "badkey", "broken", "zeta"}));
  EXPECT_TRUE((*all)[0].connection);
  ASSERT_FALSE((*all)[1].connection);
  EXPECT_NE((*all)[1].connection.error().to_string().find("3 bytes"), std::string::npos);
  EXPECT_FALSE((*all)[2].connection);
}

// A command that names no device can go ahead only if there is exactly one. With none the error
// points to the pairing command, and with several it lists the names to choose from.
TEST_F(ProfileStoreTest, LoadOnlyWantsExactlyOne) {
  auto none = store().load_only();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
  EXPECT_NE(none.error().message().find("tarn pair"), std::string::npos);

  ASSERT_TRUE(store().save({"one", sample()}));
  ASSERT_TRUE(store().load_only());
  EXPECT_EQ(store().load_only()->name, "one");

  ASSERT_TRUE(store().save({"two", sample()}));
  auto two = store().load_only();
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("one, two"), std::string::npos) << two.error().message();
}

TEST_F(ProfileStoreTest, MissingAndRemovedProfiles) {
  auto missing = store().load("ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "no device named 'ghost'");
  // Removing something that is not there is an error, not a silent success.
  EXPECT_EQ(store().remove("ghost").error().kind(), ErrorKind::NotFound);

  ASSERT_TRUE(store().save({"phone", sample()}));
  ASSERT_TRUE(store().remove("phone"));
  EXPECT_FALSE(fs::exists(store().path_of("phone")));
  // Once the last profile is gone the list is empty, which is not an error.
  EXPECT_TRUE(store().list()->empty());
}

TEST_F(ProfileStoreTest, TheGatewayPortIsKeptBesideTheDevicesText) {
  Profile p{"phone", sample(), 4919};
  ASSERT_TRUE(store().save(p));
  auto back = store().load("phone");
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(back->gateway_port, 4919);
  // Still the device's configuration text for anything that reads one.
  std::string text = tarn::testing::read_file(store().path_of("phone"));
  EXPECT_EQ(config::ConnectionConfig::from_toml(text).value(), p.connection);

  write("imported", "ip = '1.2.3.4'\nport = 28988\nhostname = 'h'\npubkey = '" + kKey + "'\n");
  EXPECT_FALSE(store().load("imported")->gateway_port);
  write("wrong", "ip = '1.2.3.4'\nport = 28988\nhostname = 'h'\npubkey = '" + kKey +
                     "'\ngateway_port = 70000\n");
  auto wrong = store().load("wrong");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("gateway_port"), std::string::npos)
      << wrong.error().to_string();
}

TEST_F(ProfileStoreTest, EachDeviceGetsItsOwnPort) {
  // Nothing has been saved yet and the directory does not exist; that counts as no ports in use.
  EXPECT_EQ(store().free_port("first").value(), kFirstGatewayPort);
  ASSERT_TRUE(store().save({"first", sample(), kFirstGatewayPort}));
  // Leaves a gap at the second port, so the search has to take the lowest free one and not the
  // highest plus one.
  ASSERT_TRUE(store().save({"third", sample(), std::uint16_t(kFirstGatewayPort + 2)}));
  ASSERT_TRUE(store().save({"old", sample(), std::nullopt}));  // from before ports were kept
  // The lowest one nobody holds; a profile's own port is free for it.
  EXPECT_EQ(store().free_port("second").value(), kFirstGatewayPort + 1);
  EXPECT_EQ(store().free_port("first").value(), kFirstGatewayPort);
  ASSERT_TRUE(store().save({"second", sample(), std::uint16_t(kFirstGatewayPort + 1)}));
  // With the gap filled, the first three ports are held and the next free one is three above the
  // first. The profile without a port takes none.
  EXPECT_EQ(store().free_port("fourth").value(), kFirstGatewayPort + 3);
}

// The key identifies a device, not its host name. The search tries the name, then -2, -3 and so
// on, and stops at the first that is unused or already belongs to the same key.
TEST_F(ProfileStoreTest, ASecondDeviceOfTheSameNameGetsAnotherOne) {
  auto other_key = config::Base64::encode(std::vector<std::uint8_t>(32, 9));
  EXPECT_EQ(store().free_name("iPhone", kKey).value(), "iPhone");
  ASSERT_TRUE(store().save({"iPhone", sample("iPhone")}));
  // The same device (its key) keeps its name; another one gets the next.
  EXPECT_EQ(store().free_name("iPhone", kKey).value(), "iPhone");
  EXPECT_EQ(store().free_name("iPhone", other_key).value(), "iPhone-2");
  ASSERT_TRUE(store().save({"iPhone-2", {"192.168.1.21", 28988, "iPhone", other_key}}));
  auto third = config::Base64::encode(std::vector<std::uint8_t>(32, 10));
  EXPECT_EQ(store().free_name("iPhone", third).value(), "iPhone-3");
  // The plain name holds a different key and is passed over; iPhone-2 holds this one, so pairing
  // again does not create a third profile.
  EXPECT_EQ(store().free_name("iPhone", other_key).value(), "iPhone-2");
  // A broken file keeps its name for the person to look at.
  write("ipad", "not a profile");
  // The key of an unreadable file is unknown, so the file cannot count as the same device and its
  // name is treated as taken.
  EXPECT_EQ(store().free_name("ipad", kKey).value(), "ipad-2");
  // A name at the length limit makes room for its number.
  std::string long_name(64, 'x');
  ASSERT_TRUE(store().save({long_name, sample()}));
  auto next = store().free_name(long_name, other_key);
  ASSERT_TRUE(next);
  // 62 characters and the two of "-2" make 64, the longest name allowed. Appending without cutting
  // would give 66.
  EXPECT_EQ(*next, std::string(62, 'x') + "-2");
  EXPECT_TRUE(is_valid_profile_name(*next));
}

// Each refusal has its own error kind: AlreadyExists for a name in use, NotFound for a missing
// source, InvalidInput for a name that fails the validity check.
TEST_F(ProfileStoreTest, RenameNeverReplacesAnotherDevice) {
  ASSERT_TRUE(store().save({"phone", sample(), 4918}));
  ASSERT_TRUE(store().save({"ipad", sample("iPad"), 4919}));
  auto taken = store().rename("phone", "ipad");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::AlreadyExists);
  // The host name tells the two profiles apart, so this shows that the refused rename left the
  // other device's file untouched.
  EXPECT_EQ(store().load("ipad")->connection.hostname, "iPad");
  EXPECT_EQ(store().rename("ghost", "x").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(store().rename("phone", "../x").error().kind(), ErrorKind::InvalidInput);

  ASSERT_TRUE(store().rename("phone", "Téléphone"));
  EXPECT_FALSE(fs::exists(store().path_of("phone")));
  auto moved = store().load("Téléphone");
  ASSERT_TRUE(moved) << moved.error().report();
  // The gateway port moves along with the connection, so the device keeps its local address under
  // the new name.
  EXPECT_EQ(moved->gateway_port, 4918);
  EXPECT_EQ(moved->connection, sample());
}

TEST_F(ProfileStoreTest, RefusesToSaveUnderAnUnsafeName) {
  EXPECT_FALSE(store().save({"../escape", sample()}));
  // From root/config/tarn the name "../escape" would lead one level up, so that is where a stray
  // file would appear.
  EXPECT_FALSE(fs::exists(root / "config" / "escape.toml"));
}

}  // namespace
}  // namespace tarn::client
