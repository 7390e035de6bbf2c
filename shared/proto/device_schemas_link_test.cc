// Guards the link rule of the schema target from a binary of its own. The code here
// names only the extendee; the extension lives in a separate test-only schema
// library whose objects nothing refers to. It is registered, and so parsed into
// the extension set, only when the schema libraries reach the binary whole.
#include <string>

#include <gtest/gtest.h>

#include "shared/proto/image_type.pb.h"

namespace vocari {
namespace {

TEST(DeviceSchemasLinkTest, ExtensionInAnUnnamedFileIsRegistered) {
  // Field 1 "a", then field 192367380 holding a payload {1: "hi"}.
  const std::string bytes(
      "\x0a\x01"
      "a"
      "\xa2\xb1\xe9\xdd\x05\x04\x0a\x02"
      "hi",
      13);
  api::core_types::Image image;
  ASSERT_TRUE(image.ParseFromString(bytes));
  EXPECT_EQ(image.field_1(), "a");
  // Without the registration the field would sit here as raw bytes.
  EXPECT_TRUE(image.unknown_fields().empty());
  EXPECT_EQ(image.SerializeAsString(), bytes);
  EXPECT_EQ(image.ByteSizeLong(), bytes.size());
}

}  // namespace
}  // namespace vocari
