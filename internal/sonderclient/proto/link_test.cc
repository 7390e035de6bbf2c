// Guards the registration of the speech-service extensions in a binary of its own.
// The code here names only the two envelopes; every payload file reaches this
// binary only through the whole-archive link of the schema target, and its
// extensions are parsed into their payloads only if its static registration ran.
// A number registered twice would abort this binary at load.
#include <cstdint>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "internal/sonderclient/proto/sonder.pb.h"

namespace vocari {
namespace {

using speech::sonder::SonderRequest;
using speech::sonder::SonderResponse;

enum class Envelope { kRequest, kResponse };

struct Registration {
  int number;
  Envelope envelope;
};

// Every registered number with the envelope it extends.
const Registration kRegistrations[] = {
    // Envelope file and session header.
    {293000, Envelope::kRequest},
    {294000, Envelope::kRequest},
    {27423252, Envelope::kRequest},
    {77499489, Envelope::kRequest},
    {154997402, Envelope::kRequest},
    {183861845, Envelope::kRequest},
    {82185720, Envelope::kRequest},
    {29735924, Envelope::kRequest},
    {29737259, Envelope::kResponse},
    // Conversation, context and search pass-through.
    {116159442, Envelope::kRequest},
    {116159443, Envelope::kResponse},
    {124258593, Envelope::kRequest},
    {107446588, Envelope::kRequest},
    {34352150, Envelope::kRequest},
    {39442181, Envelope::kResponse},
    // Audio, recognition, recognizer and speech synthesis.
    {293100, Envelope::kRequest},
    {65013010, Envelope::kRequest},
    {293101, Envelope::kRequest},
    {62724734, Envelope::kRequest},
    {98327687, Envelope::kRequest},
    {131847860, Envelope::kRequest},
    {130435127, Envelope::kRequest},
    {294500, Envelope::kRequest},
    {27801516, Envelope::kRequest},
    {1253625, Envelope::kResponse},
    {28599812, Envelope::kResponse},
    // Election, settings, home automation, identity, enrollment and video.
    {124183122, Envelope::kRequest},
    {124987783, Envelope::kRequest},
    {124211619, Envelope::kResponse},
    {118408808, Envelope::kRequest},
    {118408809, Envelope::kResponse},
    {119658397, Envelope::kRequest},
    {119658398, Envelope::kResponse},
    {173194958, Envelope::kRequest},
    {173194959, Envelope::kResponse},
    {126706086, Envelope::kRequest},
    {177853587, Envelope::kRequest},
    {172572772, Envelope::kRequest},
    {190048657, Envelope::kRequest},
    {144480581, Envelope::kRequest},
    {144480582, Envelope::kResponse},
    {190277330, Envelope::kRequest},
    {190278644, Envelope::kRequest},
    {142192243, Envelope::kRequest},
    {142192084, Envelope::kRequest},
    {143517953, Envelope::kRequest},
};

std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// A length-delimited field |number| holding an empty payload.
std::string EmptyPayload(int number) {
  return Varint((static_cast<uint64_t>(number) << 3) | 2) + std::string(1, '\0');
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Parses |bytes| into the envelope; returns its unknown fields and its
// re-serialization.
bool ParseEnvelope(Envelope envelope, const std::string& bytes, std::string* unknown,
                   std::string* reserialized) {
  if (envelope == Envelope::kRequest) {
    SonderRequest request;
    if (!request.ParseFromString(bytes)) return false;
    *unknown = request.unknown_fields();
    *reserialized = request.SerializeAsString();
  } else {
    SonderResponse response;
    if (!response.ParseFromString(bytes)) return false;
    *unknown = response.unknown_fields();
    *reserialized = response.SerializeAsString();
  }
  return true;
}

TEST(SonderclientLinkTest, TagsAreTheNumbersVarintEncoded) {
  EXPECT_EQ(Hex(EmptyPayload(293000)), "C2 88 8F 01 00");
  EXPECT_EQ(Hex(EmptyPayload(116159443)), "9A BD 8E BB 03 00");
  EXPECT_EQ(Hex(EmptyPayload(293100)), "E2 8E 8F 01 00");
  EXPECT_EQ(Hex(EmptyPayload(1253625)), "CA 8F E4 04 00");
  EXPECT_EQ(Hex(EmptyPayload(173194958)), "F2 EC D7 94 05 00");
  EXPECT_EQ(Hex(EmptyPayload(190278644)), "A2 BF ED D5 05 00");
  EXPECT_EQ(Hex(EmptyPayload(200)), "C2 0C 00");
}

TEST(SonderclientLinkTest, EveryExtensionIsRegistered) {
  // The whole registry: 36 numbers on the request, 10 on the response.
  int requests = 0;
  for (const Registration& r : kRegistrations) requests += r.envelope == Envelope::kRequest;
  EXPECT_EQ(std::size(kRegistrations), 46u);
  EXPECT_EQ(requests, 36);
  for (const Registration& r : kRegistrations) {
    SCOPED_TRACE(r.number);
    const std::string bytes = EmptyPayload(r.number);
    std::string unknown;
    std::string reserialized;
    ASSERT_TRUE(ParseEnvelope(r.envelope, bytes, &unknown, &reserialized));
    // Without the registration the field would sit here as raw bytes.
    EXPECT_EQ(Hex(unknown), "");
    EXPECT_EQ(Hex(reserialized), Hex(bytes));
  }
}

TEST(SonderclientLinkTest, UnregisteredNumberStaysUnknown) {
  for (Envelope envelope : {Envelope::kRequest, Envelope::kResponse}) {
    const std::string bytes = EmptyPayload(200);
    std::string unknown;
    std::string reserialized;
    ASSERT_TRUE(ParseEnvelope(envelope, bytes, &unknown, &reserialized));
    EXPECT_EQ(Hex(unknown), "C2 0C 00");
    EXPECT_EQ(Hex(reserialized), "C2 0C 00");
  }
  // A registered request number is not registered on the response, and the other
  // way round.
  std::string unknown;
  std::string reserialized;
  ASSERT_TRUE(ParseEnvelope(Envelope::kResponse, EmptyPayload(293000), &unknown, &reserialized));
  EXPECT_EQ(Hex(unknown), "C2 88 8F 01 00");
  ASSERT_TRUE(ParseEnvelope(Envelope::kRequest, EmptyPayload(116159443), &unknown, &reserialized));
  EXPECT_EQ(Hex(unknown), "9A BD 8E BB 03 00");
}

}  // namespace
}  // namespace vocari
