/*
 * Checks the JSON form of a key pair in both directions: two byte strings are written as unpadded
 * URL-safe base64 under `p` and `s`, and texts are read back into them. Writing is compared
 * character for character, while reading runs a table of texts that end either in kP and kS or in
 * a refusal. A round trip with 32-byte keys joins the two sides.
 */
#include "tarn/config/keypair.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tarn::config {
namespace {

// "AQI" = {1, 2}; "BAUGBw" = {4, 5, 6, 7}.
const Bytes kP = {1, 2};
const Bytes kS = {4, 5, 6, 7};

// The byte 0xff shows the alphabet and the missing padding: its bits split into 111111 and 110000,
// symbols 63 and 48, which give `_w` and no `==`.
TEST(KeypairRecord, WritesTheExactCompactForm) {
  KeypairDef def{{1, 2, 3}, {0xff}};
  EXPECT_EQ(def.to_json(), R"({"p":"AQID","s":"_w"})");
  KeypairHelper helper = KeypairHelper::copy_of(kP, kS);
  EXPECT_EQ(helper.to_json(), R"({"p":"AQI","s":"BAUGBw"})");
  EXPECT_EQ(KeypairHelper{}.to_json(), R"({"p":"","s":""})");
}

TEST(KeypairRecord, RoundTripsKeysOfRealLength) {
  Bytes pub(32), priv(32);
  for (std::size_t i = 0; i < 32; ++i) {
    // The cast wraps modulo 256: i = 0 gives 250 and i = 1 gives 257, stored as 1. The other key
    // runs from 255 down to 162, so the two keys differ and a swap of the fields would show.
    pub[i] = static_cast<std::uint8_t>(i * 7 + 250);
    priv[i] = static_cast<std::uint8_t>(255 - i * 3);
  }
  KeypairHelper helper = KeypairHelper::copy_of(pub, priv);
  auto back = KeypairHelper::from_json(helper.to_json());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->public_key, pub);
  EXPECT_EQ(back->private_key, priv);
}

struct ReadCase {
  const char* name;
  std::string text;
  // The refusal's message, or nothing when the text is usable (and then
  // holds kP and kS).
  std::optional<std::string> refused;
};

TEST(KeypairRecord, ReaderRules) {
  // Spare bits must be zero so that one key has one spelling: four bytes fill 32 of the 36 bits in
  // six symbols, `w` is 110000 and leaves four zeros, but `x` is 110001. Padding may be left out
  // or be exact, nothing else. Unknown members may repeat, while `p` and `s` may not.
  const ReadCase cases[] = {
      {"written form", R"({"p":"AQI","s":"BAUGBw"})", {}},
      {"s first, spaces, line end", "{ \"s\" : \"BAUGBw\" ,\n \"p\": \"AQI\" }\n", {}},
      {"padded texts", R"({"p":"AQI=","s":"BAUGBw=="})", {}},
      {"wrong padding", R"({"p":"AQI==","s":"BAUGBw"})", "field `p`: invalid padding at offset 3"},
      {"extra member", R"({"p":"AQI","x":[1,{"p":2}],"s":"BAUGBw"})", {}},
      {"extra member with a nested s", R"({"x":{"s":"AA","p":5},"p":"AQI","s":"BAUGBw"})", {}},
      {"extra member twice", R"({"x":1,"p":"AQI","x":2,"s":"BAUGBw"})", {}},
      {"array form", R"([ "AQI", "BAUGBw" ])", {}},
      {"standard alphabet +", R"({"p":"AQ+","s":"BAUGBw"})",
       "field `p`: invalid byte 0x2b ('+') at offset 2"},
      {"standard alphabet /", R"({"p":"AQI","s":"BA/GBw"})",
       "field `s`: invalid byte 0x2f ('/') at offset 2"},
      {"non-zero spare bits", R"({"p":"AQI","s":"BAUGBx"})",
       "field `s`: invalid last symbol 0x78 ('x') at offset 5"},
      {"missing p", R"({"s":"BAUGBw"})", "missing field `p`"},
      {"missing s", R"({"p":"AQI"})", "missing field `s`"},
      {"repeated p", R"({"p":"AQI","s":"BAUGBw","p":"AQI"})", "duplicate field `p`"},
      {"repeated s", R"({"s":"BAUGBw","p":"AQI","s":"BAUGBw"})", "duplicate field `s`"},
      {"p a number", R"({"p":5,"s":"BAUGBw"})",
       "field `p`: invalid type: integer 5, expected base64 ASCII text"},
      {"s null", R"({"p":"AQI","s":null})",
       "field `s`: invalid type: null, expected base64 ASCII text"},
      {"s an array", R"({"p":"AQI","s":[4,5,6]})",
       "field `s`: invalid type: array, expected base64 ASCII text"},
      {"array of one", R"(["AQI"])", "invalid length 1"},
      {"array of three", R"(["AQI","BAUGBw","AA"])", "invalid length 3"},
      {"array with a number", R"(["AQI",7])", "field `s`: invalid type: integer 7"},
      {"top-level string", R"("AQI")", "invalid type: string \"AQI\""},
      {"trailing text", R"({"p":"AQI","s":"BAUGBw"}x)", "syntax error"},
      {"second object", R"({"p":"AQI","s":"BAUGBw"} {})", "syntax error"},
      {"empty", "", "syntax error"},
      {"not JSON", "hello", "syntax error"},
      {"truncated", R"({"p":"AQI","s":"BAUGBw")", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = KeypairHelper::from_json(c.text);
    if (!c.refused) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->public_key, kP);
      EXPECT_EQ(read->private_key, kS);
      continue;
    }
    // ASSERT leaves the test here, because error() below is only meaningful on a failed read.
    ASSERT_FALSE(read);
    // A part of the message is enough, so a row need not spell out the whole text.
    EXPECT_NE(read.error().message().find(*c.refused), std::string::npos) << read.error().message();
    EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData);
  }
}

}  // namespace
}  // namespace tarn::config
