/*
 * Checks both base64 forms against fixed vectors, round trips and malformed text. Several tests
 * start with a filled output string or reuse one across cases, so they also show that decoding
 * replaces old content and that a refusal leaves nothing behind.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "base/base64url.h"
#include "base/rand_util.h"

namespace base {
namespace {

// RFC 4648 section 10 test vectors.
TEST(Base64Test, EncodesRfcVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    // The old content must vanish: the shared decoder appends, so the public function has to clear
    // first.
    std::string decoded = "junk";
    ASSERT_TRUE(Base64Decode(c.encoded, &decoded)) << c.encoded;
    EXPECT_EQ(decoded, c.plain);
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByteValue) {
  // Lengths 0 to 69 reach each remainder modulo 3, and so each padding length, many times.
  for (size_t len = 0; len < 70; ++len) {
    std::string bytes = RandBytesAsString(len);
    if (len == 64) {
      bytes.clear();
      // Replaces the random bytes with the fixed values 3, 7, 11 and so on up to 255, whose upper
      // six bits run through 0 to 63.
      for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i * 4 + 3));
    }
    std::string decoded;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes), &decoded));
    EXPECT_EQ(decoded, bytes);

    for (auto policy :
         {Base64UrlEncodePolicy::INCLUDE_PADDING, Base64UrlEncodePolicy::OMIT_PADDING}) {
      std::string url;
      Base64UrlEncode(bytes, policy, &url);
      EXPECT_EQ(url.find_first_of("+/"), std::string::npos);
      // IGNORE_PADDING takes both forms, so one call serves both encode policies.
      ASSERT_TRUE(Base64UrlDecode(url, Base64UrlDecodePolicy::IGNORE_PADDING, &decoded));
      EXPECT_EQ(decoded, bytes);
    }
  }
  std::vector<uint8_t> vec;
  ASSERT_TRUE(Base64Decode("AP8=", &vec));
  EXPECT_EQ(vec, (std::vector<uint8_t>{0x00, 0xFF}));
  // The bits 111110 111111 1111 are padded with two zeros to the values 62, 63, 60. This reaches
  // both characters in which the alphabets differ.
  const uint8_t raw[] = {0xFB, 0xFF};
  EXPECT_EQ(Base64Encode(raw, sizeof(raw)), "+/8=");
}

TEST(Base64Test, StrictDecodeRefusesMalformedText) {
  const char* bad[] = {
      "Zg",        // Missing padding.
      "Zg=",       // Short padding.
      "Zg===",     // Too much padding.
      "Z===",      // Padding where data must be.
      "====",
      "Zh==",      // Non-zero leftover bits ("Zg==" is the one encoding of "f").
      "Zm9=",      // Non-zero leftover bits.
      "Zm9v\n",    // White space.
      " Zm9v",
      "Zm 9v",
      "Zm9v-_==",  // URL-safe characters.
      "Zg==Zg==",  // Padding in the middle.
      "Z=g=",
      "\xC3\xA4xx",
  };
  for (const char* text : bad) {
    std::string out = "junk";
    EXPECT_FALSE(Base64Decode(text, &out)) << text;
    EXPECT_TRUE(out.empty()) << text;
  }
  std::string out;
  // The explicit length keeps the NUL inside the text. Built from the bare literal, the view would
  // end at "Zm9v", which is valid. Eight characters pass the length check, so the NUL itself must
  // cause the refusal.
  EXPECT_FALSE(Base64Decode(std::string_view("Zm9v\0AAA", 8), &out));
}

TEST(Base64UrlTest, PaddingPolicies) {
  std::string out;
  Base64UrlEncode("\xFB\xFF", Base64UrlEncodePolicy::INCLUDE_PADDING, &out);
  EXPECT_EQ(out, "-_8=");
  Base64UrlEncode("\xFB\xFF", Base64UrlEncodePolicy::OMIT_PADDING, &out);
  EXPECT_EQ(out, "-_8");

  using P = Base64UrlDecodePolicy;
  // "Zm9v" passes REQUIRE_PADDING without any '=' because its length is already a multiple of
  // four; "Zm9v=" fails because the extra '=' makes it five.
  struct Case {
    const char* input;
    P policy;
    bool ok;
  } cases[] = {
      {"-_8=", P::REQUIRE_PADDING, true},   {"-_8", P::REQUIRE_PADDING, false},
      {"-_8=", P::IGNORE_PADDING, true},    {"-_8", P::IGNORE_PADDING, true},
      {"-_8=", P::DISALLOW_PADDING, false}, {"-_8", P::DISALLOW_PADDING, true},
      {"Zg==", P::IGNORE_PADDING, true},    {"Zg=", P::IGNORE_PADDING, false},
      {"Zg===", P::IGNORE_PADDING, false},  {"Zm9v=", P::IGNORE_PADDING, false},
      {"Zm9v", P::REQUIRE_PADDING, true},   {"Z", P::IGNORE_PADDING, false},
      {"+/8=", P::IGNORE_PADDING, false},   {"Zh", P::IGNORE_PADDING, false},
      {"Z=g=", P::IGNORE_PADDING, false},   {"", P::REQUIRE_PADDING, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64UrlDecode(c.input, c.policy, &out), c.ok)
        << c.input << " policy " << static_cast<int>(c.policy);
    // The string is shared by the cases, so bytes from an earlier success would show up here if a
    // refusal did not clear them.
    if (!c.ok) {
      EXPECT_TRUE(out.empty());
    }
  }
  ASSERT_TRUE(Base64UrlDecode("-_8", P::DISALLOW_PADDING, &out));
  EXPECT_EQ(out, "\xFB\xFF");
}

}  // namespace
}  // namespace base
