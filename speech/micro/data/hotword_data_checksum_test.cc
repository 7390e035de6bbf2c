/*
 * Checks the MD5 wrappers and the base64url encoder against published vectors, then the file
 * checksum built from them. Digests are compared as hex text, both from one call and from
 * incremental updates. Output buffers are prefilled so that a missing terminator or an unwanted
 * write shows up.
 */
#include "speech/micro/data/hotword_data_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace speech {
namespace micro {
namespace {

// Emits the high four bits of each byte first, so 0x90 becomes "90".
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// RFC 1321 appendix A.5, one-shot and fed in pieces of several sizes.
TEST(HotwordDataChecksumTest, Md5RfcSuite) {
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
  Md5Context context;
  for (const Case& c : cases) {
    const size_t n = strlen(c.input);
    uint8_t digest[16];
    Md5Hash(c.input, n, digest);
    EXPECT_EQ(Hex(digest, 16), c.hex) << c.input;
    // MD5 works on 64-byte blocks: pieces of 7 straddle a block boundary in the 80-character
    // input, and pieces of 64 fill one block exactly. The empty input makes no update call at all.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}}) {
      // The context is reused across pieces and cases, so it must be initialised again after each
      // final call.
      Md5Init(&context);
      for (size_t at = 0; at < n; at += piece) Md5Update(&context, c.input + at, std::min(piece, n - at));
      Md5Final(&context, digest);
      EXPECT_EQ(Hex(digest, 16), c.hex) << c.input << " in pieces of " << piece;
    }
  }
}

// Input lengths 0 to 6 cover each remainder modulo 3, where padding would differ. The bytes fb ff
// bf split into the 6-bit values 62, 63, 62, 63, which give "-_-_".
TEST(HotwordDataChecksumTest, Base64UrlRfc4648Vectors) {
  struct Case {
    std::string input;
    const char* encoded;
  } cases[] = {
      {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      // The two characters that differ from standard base64.
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
  };
  for (const Case& c : cases) {
    char out[32];
    // With no zero bytes beforehand, the string comparison holds only if the encoder wrote the NUL
    // itself.
    memset(out, 'x', sizeof(out));
    const int n = Base64UrlEncode(reinterpret_cast<const uint8_t*>(c.input.data()),
                                  c.input.size(), out, sizeof(out));
    EXPECT_EQ(n, static_cast<int>(strlen(c.encoded))) << c.encoded;
    EXPECT_STREQ(out, c.encoded);
  }
}

TEST(HotwordDataChecksumTest, Base64UrlCapacity) {
  uint8_t digest[16];
  Md5Hash("abc", 3, digest);
  char out[23];
  memset(out, 'x', sizeof(out));
  EXPECT_EQ(Base64UrlEncode(digest, 16, out, 22), -1);
  EXPECT_EQ(out[0], 'x');  // Nothing written.
  EXPECT_EQ(Base64UrlEncode(digest, 16, out, 23), 22);
  EXPECT_EQ(out[22], '\0');
  EXPECT_STREQ(out, "kAFQmDzST7DWlj99KOF_cg");  // The last character carries 2 bits + zeros.
  EXPECT_EQ(Base64UrlEncode(nullptr, 0, out, 1), 0);
  EXPECT_EQ(out[0], '\0');
  // Even empty text needs one byte for the NUL, so capacity 0 fails.
  EXPECT_EQ(Base64UrlEncode(nullptr, 0, out, 0), -1);
}

TEST(HotwordDataChecksumTest, ChecksumCoversAllButTheLast23Bytes) {
  std::string data = "abc";
  data.append(23, '\x7f');  // The trailer is not hashed, whatever it holds.
  uint8_t out[23];
  ASSERT_EQ(ComputeHotwordDataChecksum(reinterpret_cast<const uint8_t*>(data.data()),
                                       static_cast<uint32_t>(data.size()), out),
            1);
  // The explicit length of 23 brings the terminating NUL into the comparison.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 23),
            std::string("kAFQmDzST7DWlj99KOF_cg\0", 23));
  // Exactly the trailer: the digest of nothing.
  ASSERT_EQ(ComputeHotwordDataChecksum(reinterpret_cast<const uint8_t*>(data.data()) + 3, 23, out),
            1);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "1B2M2Y8AsgTpgAmY7PhCfg");
  // One byte less than a trailer is refused.
  EXPECT_EQ(ComputeHotwordDataChecksum(reinterpret_cast<const uint8_t*>(data.data()), 22, out), 0);
}

}  // namespace
}  // namespace micro
}  // namespace speech
