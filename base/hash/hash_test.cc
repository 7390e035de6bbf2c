#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/big_endian.h"
#include "base/hash/md5.h"
#include "base/hash/sha256.h"
#include "base/strings/string_number_conversions.h"

namespace base {
namespace {

// RFC 1321 appendix A.5.
TEST(MD5Test, RfcVectors) {
  struct Case {
    const char* input;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(MD5String(c.input), c.hex);
  MD5Digest digest;
  MD5Sum(nullptr, 0, &digest);
  EXPECT_EQ(MD5DigestToBase16(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

// The prefix is the digest's first eight bytes, most significant first.
TEST(MD5Test, Prefix64ReadsTheFirstEightBytesBigEndian) {
  EXPECT_EQ(MD5Prefix64(""), 0xd41d8cd98f00b204ULL);
  EXPECT_EQ(MD5Prefix64("abc"), 0x900150983cd24fb0ULL);
}

// The streaming form gives the one-shot digest however the input is cut, and a
// context is ready for the next message after Final.
TEST(MD5Test, ContextMatchesOneShotOverPieces) {
  const std::string inputs[] = {
      "", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
  MD5Context context;
  for (const std::string& input : inputs) {
    MD5Digest expected;
    MD5Sum(input.data(), input.size(), &expected);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, input.size() + 1}) {
      for (size_t at = 0; at < input.size(); at += piece) {
        context.Update(input.data() + at, std::min(piece, input.size() - at));
      }
      MD5Digest digest;
      context.Final(&digest);
      EXPECT_EQ(MD5DigestToBase16(digest), MD5DigestToBase16(expected))
          << input << " in pieces of " << piece;
    }
  }
  MD5Digest digest;
  context.Update("a", 1);
  context.Init();  // Drops what came before.
  context.Update("abc", 3);
  context.Final(&digest);
  EXPECT_EQ(MD5DigestToBase16(digest), "900150983cd24fb0d6963f7d28e17f72");
}

// The metric-name hash other code builds from these pieces: the first eight digest
// bytes read as a big-endian number.
TEST(MD5Test, FirstEightBytesAsBigEndianNumber) {
  MD5Digest digest;
  MD5Sum("abc", 3, &digest);
  BigEndianReader reader(digest.a, sizeof(digest.a));
  uint64_t v = 0;
  ASSERT_TRUE(reader.ReadU64(&v));
  EXPECT_EQ(v, 0x900150983cd24fb0ull);
}

// FIPS 180-2 examples.
TEST(SHA256Test, StandardVectors) {
  EXPECT_EQ(SHA256HexString(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256HexString("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256HexString("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string raw = SHA256HashString("abc");
  ASSERT_EQ(raw.size(), kSHA256Length);
  EXPECT_EQ(HexEncodeLower(raw), SHA256HexString("abc"));
}

}  // namespace
}  // namespace base
