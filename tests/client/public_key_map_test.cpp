/*
 * Checks that a map from modulus and exponent texts to OpenSSL keys hands out one shared key per
 * pair, drops the least recently used pair when full and stores nothing for texts that fail.
 * Pointer identity tells a kept key from a rebuilt one.
 */
#include "client/public_key_map.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace tav;

namespace {

// 256 bytes of 0xC3 in base64url: an odd 2048-bit modulus, enough to build a key from.
std::string Modulus() {
  std::string n;
  for (int i = 0; i < 85; ++i) n += "w8PD";
  return n + "ww";
}

const std::string kN = Modulus();

TEST(PublicKeyMap, SameTextsShareOneKey) {
  PublicKeyMap map;
  SharedPublicKey first = map.Get(kN, "AQAB");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(map.Get(kN, "AQAB"), first);
  EXPECT_NE(map.Get(kN, "Aw"), first);
  EXPECT_EQ(map.Size(), 2u);
}

TEST(PublicKeyMap, FullMapDropsTheKeyUsedLongestAgo) {
  PublicKeyMap map(2);
  SharedPublicKey a = map.Get(kN, "AQAB");
  SharedPublicKey b = map.Get(kN, "Aw");
  // This hit makes the AQAB key the more recent of the two, so adding EQ pushes out Aw; without
  // it, a would be the one dropped.
  map.Get(kN, "AQAB");
  SharedPublicKey c = map.Get(kN, "EQ");
  EXPECT_EQ(map.Size(), 2u);
  EXPECT_EQ(map.Get(kN, "AQAB"), a);
  EXPECT_EQ(map.Get(kN, "EQ"), c);
  // b was dropped, yet the holder's copy stays usable; asking again builds a new one.
  EXPECT_EQ(EVP_PKEY_get_bits(b.get()), 2048);
  // Holding b keeps its address in use, so a rebuilt key can't compare equal to it by chance.
  EXPECT_NE(map.Get(kN, "Aw"), b);
  EXPECT_EQ(map.Size(), 2u);
}

TEST(PublicKeyMap, TextsThatBuildNoKeyLeaveNothing) {
  PublicKeyMap map;
  EXPECT_ANY_THROW(map.Get("not base64url!", "AQAB"));
  EXPECT_ANY_THROW(map.Get(kN, "A*"));
  EXPECT_EQ(map.Size(), 0u);
}

TEST(PublicKeyMap, ThreadsGetTheSameKey) {
  PublicKeyMap map;
  std::vector<std::vector<EVP_PKEY*>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) seen[t].push_back(map.Get(kN, "AQAB").get());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EVP_PKEY* kept = map.Get(kN, "AQAB").get();
  for (const auto& keys : seen) {
    for (EVP_PKEY* key : keys) EXPECT_EQ(key, kept);
  }
  EXPECT_EQ(map.Size(), 1u);
}

}  // namespace
