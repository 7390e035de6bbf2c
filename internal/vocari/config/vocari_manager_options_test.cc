/*
 * Checks the given flag, the value and the default of the options through their life: freshly
 * made, set through the interface, copied and assigned. A representative few options stand for the
 * rest in each case, with numbers chosen to show a narrowed type or a lost default.
 */
#include "internal/vocari/config/vocari_manager_options.h"

#include <memory>

#include "gtest/gtest.h"

namespace vocari_client {
namespace {

TEST(VocariManagerOptionsTest, FreshObjectHasNothingGiven) {
  const VocariManagerOptionsImpl options;
  EXPECT_FALSE(options.factory_locale().has_value());
  EXPECT_FALSE(options.product_name().has_value());
  EXPECT_FALSE(options.event_logging_mode().has_value());
  EXPECT_FALSE(options.realign_reference_power_threshold().has_value());
  EXPECT_EQ(options.realign_reference_power_threshold().value(), -90.0);
  EXPECT_EQ(options.realign_reference_power_threshold().default_value(), -90.0);
  EXPECT_EQ(options.closed_caption_value_1().value(), 100);
  EXPECT_EQ(options.closed_caption_value_2().value(), 100);
  EXPECT_EQ(options.closed_caption_value_3().value(), 100);
  EXPECT_EQ(options.volume_max_level().value(), 0);
  EXPECT_EQ(options.default_ring_duration_ms().value(), 0);
}

// The setters are called through the base pointer, as a host would call them, so the virtual
// dispatch is exercised as well as the storage.
TEST(VocariManagerOptionsTest, SettersThroughTheInterface) {
  std::unique_ptr<VocariManagerOptions> options = std::make_unique<VocariManagerOptionsImpl>();
  options->SetVolumeLevel3(30);
  options->SetVolumeLevel3(45);
  options->SetProductName("");
  // 2^40 does not fit in 32 bits, so a narrowing anywhere on the way to the member would change
  // the number read back. 65535 below does the same job for the 16-bit option.
  options->SetDefaultRingDurationMs(int64_t{1} << 40);
  options->SetClosedCaptionValue1(65535);
  options->SetClosedCaptionValue2(7);
  options->SetRealignReferencePowerThreshold(-60.5);
  // The accessors exist on the implementation alone, hence the downcast; it is valid because the
  // object was created as that type above.
  const auto& impl = static_cast<const VocariManagerOptionsImpl&>(*options);
  EXPECT_EQ(impl.volume_level_3().value(), 45);  // The last call wins.
  EXPECT_TRUE(impl.product_name().has_value());  // Even when empty.
  EXPECT_EQ(impl.product_name().value(), "");
  EXPECT_EQ(impl.default_ring_duration_ms().value(), int64_t{1} << 40);
  EXPECT_EQ(impl.closed_caption_value_1().value(), 65535);
  EXPECT_EQ(impl.closed_caption_value_2().value(), 7);
  EXPECT_EQ(impl.realign_reference_power_threshold().value(), -60.5);
  EXPECT_EQ(impl.realign_reference_power_threshold().default_value(), -90.0);
  EXPECT_FALSE(impl.volume_level_2().has_value());
}

TEST(VocariManagerOptionsTest, CopyKeepsAllThreeFields) {
  VocariManagerOptionsImpl options;
  options.SetDeviceModel("linux-arm6");
  options.SetEnableScreenSearch(true);
  const VocariManagerOptionsImpl copy(options);
  // Changing the source after the copy shows that the two objects share no storage.
  options.SetDeviceModel("changed");
  const auto model = copy.device_model().Get();
  EXPECT_TRUE(model.has_value);
  EXPECT_EQ(model.value, "linux-arm6");
  EXPECT_EQ(model.default_value, "");
  EXPECT_TRUE(copy.enable_screen_search().value());
  EXPECT_FALSE(copy.manufacturer().has_value());
}

TEST(VocariManagerOptionsTest, AssignmentReplacesEverything) {
  VocariManagerOptionsImpl stored;
  // The product name is given in the target but not in the update. Assignment has to clear it,
  // flag included, rather than merge the two sets.
  stored.SetProductName("kiln");
  VocariManagerOptionsImpl update;
  update.SetFactoryLocale("en-GB");
  stored = update;
  EXPECT_TRUE(stored.factory_locale().has_value());
  EXPECT_EQ(stored.factory_locale().value(), "en-GB");
  EXPECT_FALSE(stored.product_name().has_value());
  EXPECT_EQ(stored.product_name().value(), "");
  const VocariManagerOptionsImpl& same = stored;
  // Source and target options are the same objects here, so an assignment that held both mutexes
  // at once would lock one mutex twice.
  stored = same;  // Self-assignment keeps the values.
  EXPECT_EQ(stored.factory_locale().value(), "en-GB");
}

}  // namespace
}  // namespace vocari_client
