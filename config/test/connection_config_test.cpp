#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <random>

#include "tarn/config/pairing.hpp"

namespace tarn::config {
namespace {

// Keeps the other three values fixed, so the expected documents below differ only in the host name
// line.
ConnectionConfig with_hostname(std::string hostname) {
  return ConnectionConfig{"192.168.1.20", kTunnelPort, std::move(hostname), "AAEC-_8"};
}

// Reads `text` with toml++ directly and checks the four values.
void expect_reads_back(const std::string& text, const ConnectionConfig& config) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // FAIL returns from this helper alone, not from the test that called it, which is why the
    // random test asks for fatal failures itself.
    FAIL() << "toml++ refused:\n" << text << "\n" << e.description();
  }
  // The count catches a value that breaks out of its quotes and adds a key of its own.
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table["ip"].value<std::string>(), config.ip);
  EXPECT_EQ(table["port"].value<std::int64_t>(), config.port);
  EXPECT_EQ(table["hostname"].value<std::string>(), config.hostname);
  EXPECT_EQ(table["pubkey"].value<std::string>(), config.pubkey);
  auto back = ConnectionConfig::from_toml(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, config);
}

// The expected text spells the port as 28988, so a change to `kTunnelPort` must be matched here
// and in the host name table.
TEST(ConnectionConfig, WritesFourLinesOfLiteralStrings) {
  ConnectionConfig config{"192.168.1.20", kTunnelPort, "iPhone", "AAEC-_8"};
  auto text = config.to_toml();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "ip = '192.168.1.20'\n"
            "port = 28988\n"
            "hostname = 'iPhone'\n"
            "pubkey = 'AAEC-_8'\n");
  expect_reads_back(*text, config);

  // An empty public key is written as an empty string, not left out.
  ConnectionConfig v6{"fe80::1", 1, "h", ""};
  auto v6_text = v6.to_toml();
  ASSERT_TRUE(v6_text);
  EXPECT_EQ(*v6_text, "ip = 'fe80::1'\nport = 1\nhostname = 'h'\npubkey = ''\n");
  expect_reads_back(*v6_text, v6);
}

// The simplest form that can hold the text is expected: single quotes by default, triple quotes
// once there is an apostrophe or a line feed, and an escaped double-quoted string for the rest.
// That last group includes three apostrophes in a row, control characters other than tab and line
// feed, and a leading line feed, which TOML drops right after opening triple quotes. One or two
// apostrophes may touch the closing quotes, so "trail''" ends in five.
TEST(ConnectionConfig, PicksAStringFormThatHoldsTheHostName) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"Bob's iPhone", "'''Bob's iPhone'''"},
      {"'lead", "''''lead'''"},
      {"trail'", "'''trail''''"},
      {"trail''", "'''trail'''''"},
      {"'", "'''''''"},
      {"a'''b", "\"a'''b\""},
      {"''''", "\"''''\""},
      {"line\nfeed", "'''line\nfeed'''"},
      {"it's\nhere", "'''it's\nhere'''"},
      {"\nleading line feed", "\"\\nleading line feed\""},
      {"cr\r\nlf", "\"cr\\r\\nlf\""},
      {"tab\there", "'tab\there'"},
      {"back\\slash", "'back\\slash'"},
      {"back\\slash'", "'''back\\slash''''"},
      {"ctl\x01", "\"ctl\\u0001\""},
      {"bell\a and 'quote'", "\"bell\\u0007 and 'quote'\""},
      {"del\x7f", "\"del\\u007F\""},
      {"esc\x1b", "\"esc\\u001B\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"quote\"d", "'quote\"d'"},
      {"quote\"d\x02\\", "\"quote\\\"d\\u0002\\\\\""},
      {"b\bf\f", "\"b\\bf\\f\""},
      {"h\xc3\xa9llo \xf0\x9d\x84\x9e", "'h\xc3\xa9llo \xf0\x9d\x84\x9e'"},
      {"\xc2\x85 next line", "'\xc2\x85 next line'"},
  };
  for (const auto& [hostname, value] : cases) {
    // Names the host name in any failure, including those raised inside `expect_reads_back`.
    SCOPED_TRACE(hostname);
    ConnectionConfig config = with_hostname(hostname);
    auto text = config.to_toml();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "ip = '192.168.1.20'\nport = 28988\nhostname = " + value + "\npubkey = 'AAEC-_8'\n");
    expect_reads_back(*text, config);
  }
}

// Host names drawn from the characters that make string forms differ: every
// text written must read back the same, and without a line feed in it the
// document stays four lines.
TEST(ConnectionConfig, RandomAwkwardHostNamesReadBack) {
  // Every piece is whole, valid UTF-8, so any sequence of them is too and `to_toml` has no ground
  // to refuse it. A partial sequence added here would make the ASSERT_TRUE below fail.
  const std::string pieces[] = {"a",
                                "'",
                                "''",
                                "\n",
                                "\r",
                                "\t",
                                "\\",
                                "\"",
                                "\x01",
                                "\x7f",
                                " ",
                                "\xc3\xa9",
                                "\xf0\x9d\x84\x9e",
                                "\x1f",
                                "#",
                                "="};
  std::mt19937 rng(28988);
  for (int round = 0; round < 3000; ++round) {
    std::string hostname;
    // Zero to eight pieces, so the empty host name comes up as well.
    int length = static_cast<int>(rng() % 9);
    for (int i = 0; i < length; ++i) hostname += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(testing::PrintToString(hostname));
    ConnectionConfig config = with_hostname(hostname);
    // The same awkward text goes into `ip`, to show that this field is quoted with equal care.
    config.ip = hostname;
    auto text = config.to_toml();
    ASSERT_TRUE(text);
    expect_reads_back(*text, config);
    if (hostname.find('\n') == std::string::npos) {
      EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 4);
    }
    // Ends the run at the first fatal failure inside the helper instead of repeating it for
    // thousands of rounds.
    if (HasFatalFailure()) return;
  }
}

// In order: a byte that never occurs in UTF-8, a sequence cut short, the surrogate U+D800, and an
// overlong form of "/".
TEST(ConnectionConfig, RefusesTextThatIsNotUtf8) {
  for (std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    auto text = with_hostname(bad).to_toml();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "hostname is not valid UTF-8");
  }
}

TEST(ConnectionConfig, ReaderRefusesIncompleteOrWrongDocuments) {
  const std::pair<std::string, std::string> cases[] = {
      {"port = 1\nhostname = 'h'\npubkey = 'k'\n", "missing key `ip`"},
      {"ip = 'a'\nhostname = 'h'\npubkey = 'k'\n", "missing key `port`"},
      {"ip = 'a'\nport = 1\npubkey = 'k'\n", "missing key `hostname`"},
      {"ip = 'a'\nport = 1\nhostname = 'h'\n", "missing key `pubkey`"},
      {"ip = 1\nport = 1\nhostname = 'h'\npubkey = 'k'\n", "invalid type for `ip`: integer"},
      {"ip = 'a'\nport = '1'\nhostname = 'h'\npubkey = 'k'\n", "invalid type for `port`: string"},
      {"ip = 'a'\nport = 65536\nhostname = 'h'\npubkey = 'k'\n",
       "invalid value for `port`: 65536, expected 0 to 65535"},
      {"ip = 'a'\nport = -1\nhostname = 'h'\npubkey = 'k'\n", "invalid value for `port`: -1"},
      {"ip = 'a'\nport = 1\nhostname = ['h']\npubkey = 'k'\n",
       "invalid type for `hostname`: array"},
      {"ip = 'a'\nport = 1\n[hostname]\n", "invalid type for `hostname`: table"},
      {"ip = 'a'\nport = 1\nhostname = 'h\npubkey = 'k'\n", "at line 3"},
  };
  for (const auto& [text, part] : cases) {
    auto config = ConnectionConfig::from_toml(text);
    ASSERT_FALSE(config) << text;
    EXPECT_NE(config.error().message().find(part), std::string::npos) << config.error().message();
  }
  auto extra = ConnectionConfig::from_toml(
      "ip = 'a'\nport = 2\nhostname = 'h'\npubkey = 'k'\nx = 1\n");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (ConnectionConfig{"a", 2, "h", "k"}));
}

}  // namespace
}  // namespace tarn::config
