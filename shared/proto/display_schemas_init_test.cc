// The initialisation check of the display request envelope reaches the feedback
// result's image extensions. In the product no image extension is registered, so
// the check always passes; this binary registers one with a required field.
#include <string>

#include <gtest/gtest.h>

#include "shared/proto/display_protocol.pb.h"
#include "shared/proto/testing/required_payload_extension.pb.h"
#include "shared/proto/testing/schema_test_util.h"

namespace vocari {
namespace {

using schema_testing::LengthDelimitedField;
using schema_testing::VarintField;

// Member 20 whose feedback result holds an Image with extension 192367380.
std::string FeedbackRequest(const std::string& payload) {
  const std::string image = LengthDelimitedField(192367380, payload);
  const std::string result = LengthDelimitedField(1, image);
  const std::string data = VarintField(1, 7) + LengthDelimitedField(2, result);
  return LengthDelimitedField(1, "r") + LengthDelimitedField(20, LengthDelimitedField(3, data));
}

TEST(DisplaySchemasInitTest, MissingRequiredFieldDeepInsideFailsTheCheckedParse) {
  const std::string incomplete = FeedbackRequest("");
  display::DisplayRequest request;
  EXPECT_FALSE(request.ParseFromString(incomplete));
  display::DisplayRequest partial;
  ASSERT_TRUE(partial.ParsePartialFromString(incomplete));
  EXPECT_FALSE(partial.IsInitialized());
  EXPECT_EQ(partial.request_id(), "r");

  display::DisplayRequest complete;
  EXPECT_TRUE(complete.ParseFromString(FeedbackRequest(LengthDelimitedField(1, "t"))));
  EXPECT_TRUE(complete.IsInitialized());
}

}  // namespace
}  // namespace vocari
