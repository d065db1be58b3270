#include "tarn/tunnel/pairing_proof.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarn::tunnel {
namespace {

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return key;
}

TEST(PairingProof, ACodeCommitsToItsKeyAndNoOther) {
  PairingNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xf0 + i);
  auto key = key_of(7);
  auto code = commit_pairing_code(nonce, key);

  // Every byte keeps to 7 bits, so the code stays short in MessagePack.
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](std::uint8_t b) { return b < 0x80; }));
  EXPECT_TRUE(pairing_code_commits_to(code, key));
  EXPECT_FALSE(pairing_code_commits_to(code, key_of(8)));

  // A change anywhere in the code, nonce or commitment, breaks it.
  for (std::size_t i = 0; i < code.size(); ++i) {
    auto changed = code;
    changed[i] ^= 0x01;
    EXPECT_FALSE(pairing_code_commits_to(changed, key)) << "byte " << i;
  }
}

TEST(PairingProof, DifferentNoncesGiveDifferentCodesForOneKey) {
  PairingNonce a{}, b{};
  b[0] = 1;
  auto key = key_of(3);
  EXPECT_NE(commit_pairing_code(a, key), commit_pairing_code(b, key));
  EXPECT_TRUE(pairing_code_commits_to(commit_pairing_code(b, key), key));
}

TEST(PairingProof, FingerprintIsShortStableAndTellsKeysApart) {
  auto fp = key_fingerprint(key_of(1));
  EXPECT_EQ(fp.size(), 7u + 16u);
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(fp, key_fingerprint(key_of(1)));
  EXPECT_NE(fp, key_fingerprint(key_of(2)));
  EXPECT_EQ(fp.find_first_not_of(
                "SHA256:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

}  // namespace
}  // namespace tarn::tunnel
