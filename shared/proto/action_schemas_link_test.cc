// Guards the registration of the notification extensions in a binary of its own
// that links the schema target as the library does. The code names only
// NotificationArgs; the extension is found only if its static registration ran.
#include <string>

#include <gtest/gtest.h>

#include "shared/proto/notification_args.pb.h"

namespace vocari {
namespace {

TEST(ActionSchemasLinkTest, NotificationExtensionIsRegistered) {
  // Field 1 = 2, then extension 156055459 holding {1: "x"}.
  const std::string bytes(
      "\x08\x02"
      "\x9a\xfa\xa6\xd3\x04\x03\x0a\x01"
      "x",
      11);
  api::client_op::NotificationArgs notification;
  ASSERT_TRUE(notification.ParseFromString(bytes));
  EXPECT_EQ(notification.type(), api::client_op::NotificationArgs::STOP_HOLD);
  EXPECT_TRUE(notification.unknown_fields().empty());
  EXPECT_EQ(notification.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace vocari
