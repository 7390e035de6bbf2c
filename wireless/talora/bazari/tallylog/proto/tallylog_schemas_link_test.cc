// Guards the registration of the client-log event extensions in a binary of its own
// that links the schema target as the library does. The code names only LogEvent,
// its payload extension and the member it reads; the extension is found only if the
// schema's static registration ran.
#include <string>

#include <gtest/gtest.h>

#include "wireless/talora/bazari/tallylog/proto/clientanalytics.pb.h"

namespace {

TEST(TallylogSchemasLinkTest, PayloadExtensionIsRegistered) {
  // Field 11 = 8, then extension 66566376 holding member 577, a library payload
  // whose client-error detail has code 3.
  const std::string bytes(
      "\x58\x08"
      "\xc2\x8e\xf7\xfd\x01\x07"
      "\x8a\x24\x04"
      "\x32\x02\x08\x03",
      15);
  wireless_talora_bazari_tallylog::LogEvent event;
  ASSERT_TRUE(event.ParseFromString(bytes));
  ASSERT_TRUE(event.HasExtension(wireless_talora_bazari_tallylog::log_event_extension));
  const auto& payload =
      event.GetExtension(wireless_talora_bazari_tallylog::log_event_extension);
  ASSERT_TRUE(payload.has_field_577());
  EXPECT_EQ(payload.field_577().field_6().field_1(), 3);
  EXPECT_TRUE(event.unknown_fields().empty());
  EXPECT_EQ(event.SerializeAsString(), bytes);
}

}  // namespace
