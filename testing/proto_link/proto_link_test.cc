// Names only the extendee. The extension lives in an object file nothing here refers
// to, so it is registered only if the schema library reached this binary whole.
#include <string>

#include <gtest/gtest.h>

#include "testing/proto_link/extendee.pb.h"

namespace {

TEST(ProtoLinkTest, ExtensionRegisteredWithoutBeingNamed) {
  // Field 1 = 7; field 100 (length-delimited) holding Payload{text: "hi"}.
  const std::string bytes("\x08\x07\xa2\x06\x04\x0a\x02hi", 9);
  vocari::testing::Extendee message;
  ASSERT_TRUE(message.ParseFromString(bytes));
  EXPECT_EQ(message.id(), 7);
  // Parsed into the extension set, not left as unknown bytes.
  EXPECT_TRUE(message.unknown_fields().empty());
  EXPECT_EQ(message.SerializeAsString(), bytes);
}

}  // namespace
