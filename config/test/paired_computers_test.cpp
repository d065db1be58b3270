#include "tarn/config/paired_computers.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tarn::config {
namespace {

// "AQI" = {1, 2}.
const PairedComputer kFirst{
    {1, 2}, "SHA256:abc", PairingKind::Qr, "2025-01-02T03:04:05Z", "192.168.1.20"};
const PairedComputer kSecond{
    {0xff}, "SHA256:def", PairingKind::Config, "2025-02-03T04:05:06Z", "10.0.0.7"};

TEST(PairedComputers, WritesTheExactCompactForm) {
  EXPECT_EQ(paired_computers_json({}), "[]");
  EXPECT_EQ(paired_computers_json({kFirst, kSecond}),
            R"([{"key":"AQI","fingerprint":"SHA256:abc","how":"qr","when":"2025-01-02T03:04:05Z",)"
            R"("address":"192.168.1.20"},{"key":"_w","fingerprint":"SHA256:def","how":"config",)"
            R"("when":"2025-02-03T04:05:06Z","address":"10.0.0.7"}])");
  // Text read from an edited file that needs escaping comes out as JSON.
  PairedComputer odd = kFirst;
  odd.address = "a\"b\\c\n";
  auto back = parse_paired_computers(paired_computers_json({odd}));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, std::vector<PairedComputer>{odd});
}

TEST(PairedComputers, RoundTripsInOrder) {
  auto back = parse_paired_computers(paired_computers_json({kSecond, kFirst}));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, (std::vector<PairedComputer>{kSecond, kFirst}));
}

struct ReadCase {
  const char* name;
  std::string text;
  // The refusal's message, or nothing when the text is read.
  std::optional<std::string> refused;
  // What it holds when it is read.
  std::vector<PairedComputer> holds = {kFirst};
};

TEST(PairedComputers, ReaderRules) {
  const std::string first =
      R"("key":"AQI","fingerprint":"SHA256:abc","how":"qr","when":"2025-01-02T03:04:05Z",)"
      R"("address":"192.168.1.20")";
  const ReadCase cases[] = {
      {"written form", "[{" + first + "}]", {}},
      {"members reordered, spaces and lines",
       "[\n {\"address\": \"192.168.1.20\", \"when\": \"2025-01-02T03:04:05Z\",\n"
       "  \"how\": \"qr\", \"fingerprint\": \"SHA256:abc\", \"key\": \"AQI\"}\n]\n",
       {}},
      {"unknown members skipped",
       R"([{"name":{"how":"config","x":[1]},)" + first + R"(,"n":1}])",
       {}},
      {"empty list", "[]", {}, {}},
      {"not an array", "{" + first + "}", "invalid type: object, expected a list"},
      {"an entry that is no object", R"([{)" + first + R"(},"x"])",
       "computer 2: invalid type: string \"x\", expected a computer"},
      {"missing how", R"([{"key":"AQI","fingerprint":"f","when":"w","address":"a"}])",
       "computer 1: missing field `how`"},
      {"repeated key", "[{" + first + R"(,"key":"AQI"}])", "computer 1: duplicate field `key`"},
      {"key not base64", R"([{"key":"A+I","fingerprint":"f","how":"qr","when":"w","address":"a"}])",
       "computer 1: field `key`: invalid byte 0x2b ('+') at offset 1"},
      {"key a number", R"([{"key":5,"fingerprint":"f","how":"qr","when":"w","address":"a"}])",
       "computer 1: field `key`: invalid type: integer 5, expected base64 ASCII text"},
      {"address null", R"([{"key":"AQI","fingerprint":"f","how":"qr","when":"w","address":null}])",
       "computer 1: field `address`: invalid type: null, expected a string"},
      {"unknown how", R"([{"key":"AQI","fingerprint":"f","how":"usb","when":"w","address":"a"}])",
       "computer 1: field `how`: unknown way of pairing \"usb\""},
      {"trailing text", "[{" + first + "}] x", "syntax error"},
      {"truncated", "[{" + first + "}", "syntax error"},
      {"empty text", "", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_paired_computers(c.text);
    if (!c.refused) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, c.holds);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(*c.refused), std::string::npos) << read.error().message();
    EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData);
  }
}

}  // namespace
}  // namespace tarn::config
