/*
 * Stores host-supplied options, each in its own ConfigValue. A setter replaces the current value
 * and marks it as supplied, leaving the built-in default readable beside it. Locking is per value,
 * so a reader running between two setter calls can see one new value next to an old one; options
 * that belong together are not updated as a unit. The setters do not validate, and they return
 * nothing.
 */
#include "internal/vocari/config/vocari_manager_options.h"

namespace vocari_client {

VocariManagerOptionsImpl::VocariManagerOptionsImpl() = default;

// Member-wise, in declaration (slot) order; ConfigValue copies under the source's
// mutex.
VocariManagerOptionsImpl::VocariManagerOptionsImpl(const VocariManagerOptionsImpl& other) =
    default;

// Assigns member by member and carries the supplied marks along, so a value set here becomes
// unsupplied again if the source never had it set. If copying a string throws midway, the members
// assigned before it keep their new values.
VocariManagerOptionsImpl& VocariManagerOptionsImpl::operator=(
    const VocariManagerOptionsImpl& other) = default;

// No other thread may still be using the object here, since destroying a mutex that is held is
// undefined behaviour.
VocariManagerOptionsImpl::~VocariManagerOptionsImpl() = default;

// The caller's string is copied into the parameter of Set before the lock is taken, then moved
// into place under it. An empty string still counts as supplied.
void VocariManagerOptionsImpl::SetFactoryLocale(const std::string& value) { factory_locale_.Set(value); }

void VocariManagerOptionsImpl::SetLocaleOverride(const std::string& value) { locale_override_.Set(value); }

void VocariManagerOptionsImpl::SetTimezoneOverride(const std::string& value) { timezone_override_.Set(value); }

// Passing false also marks the value as supplied, which keeps an explicit "off" apart from an
// option that was never set.
void VocariManagerOptionsImpl::SetHotwordPreference(bool value) { hotword_preference_.Set(value); }

void VocariManagerOptionsImpl::SetVolumeMaxLevel(int32_t value) { volume_max_level_.Set(value); }

void VocariManagerOptionsImpl::SetNumberOfVolumeSteps(int32_t value) { number_of_volume_steps_.Set(value); }

// The five levels are stored independently, with no check of range or order: 50 for level 1 and 20
// for level 2 are both kept as given.
void VocariManagerOptionsImpl::SetVolumeLevel1(int32_t value) { volume_level_1_.Set(value); }

void VocariManagerOptionsImpl::SetVolumeLevel2(int32_t value) { volume_level_2_.Set(value); }

void VocariManagerOptionsImpl::SetVolumeLevel3(int32_t value) { volume_level_3_.Set(value); }

void VocariManagerOptionsImpl::SetVolumeLevel4(int32_t value) { volume_level_4_.Set(value); }

void VocariManagerOptionsImpl::SetVolumeLevel5(int32_t value) { volume_level_5_.Set(value); }

void VocariManagerOptionsImpl::SetVolumeDefaultLevel(int32_t value) { volume_default_level_.Set(value); }

// AreDependentFlagsSet expects options 2, 3 and 4 to be on whenever option 1 is on. These setters
// do not enforce that, so the flags may be set in any order.
void VocariManagerOptionsImpl::SetDndOption1(bool value) { dnd_option_1_.Set(value); }

void VocariManagerOptionsImpl::SetDndOption3(bool value) { dnd_option_3_.Set(value); }

void VocariManagerOptionsImpl::SetDndOption2(bool value) { dnd_option_2_.Set(value); }

void VocariManagerOptionsImpl::SetDndOption4(bool value) { dnd_option_4_.Set(value); }

void VocariManagerOptionsImpl::SetDndOption6(bool value) { dnd_option_6_.Set(value); }

// The value is in milliseconds, so ten minutes is 600000; zero and negative durations are stored
// as given.
void VocariManagerOptionsImpl::SetDefaultRingDurationMs(int64_t value) { default_ring_duration_ms_.Set(value); }

void VocariManagerOptionsImpl::SetSecondAlarmDurationMs(int64_t value) { second_alarm_duration_ms_.Set(value); }

void VocariManagerOptionsImpl::SetHotwordBeepEnabled(bool value) { hotword_beep_enabled_.Set(value); }

void VocariManagerOptionsImpl::SetEndpointBeepEnabled(bool value) { endpoint_beep_enabled_.Set(value); }

void VocariManagerOptionsImpl::SetAccessibilityFlag(bool value) { accessibility_flag_.Set(value); }

void VocariManagerOptionsImpl::SetA11yOption2(bool value) { a11y_option_2_.Set(value); }

void VocariManagerOptionsImpl::SetA11yOption3(bool value) { a11y_option_3_.Set(value); }

void VocariManagerOptionsImpl::SetA11yOption4(bool value) { a11y_option_4_.Set(value); }

void VocariManagerOptionsImpl::SetA11yOption5(bool value) { a11y_option_5_.Set(value); }

// Takes text, while the field of this name in InternalConfig is an integer. The text is kept as
// given, so an unknown name is not rejected here.
void VocariManagerOptionsImpl::SetColorCorrectionMode(const std::string& value) { color_correction_mode_.Set(value); }

void VocariManagerOptionsImpl::SetAccessibilitySwitchA(bool value) { accessibility_switch_a_.Set(value); }

void VocariManagerOptionsImpl::SetAccessibilitySwitchB(bool value) { accessibility_switch_b_.Set(value); }

void VocariManagerOptionsImpl::SetClosedCaptionFontFamily(const std::string& value) { closed_caption_font_family_.Set(value); }

void VocariManagerOptionsImpl::SetClosedCaptionColor1(const std::string& value) { closed_caption_color_1_.Set(value); }

void VocariManagerOptionsImpl::SetClosedCaptionValue1(uint16_t value) { closed_caption_value_1_.Set(value); }

// The parameter type narrows the argument before the body runs: an int of 300 arrives as 44, since
// 300 - 256 = 44.
void VocariManagerOptionsImpl::SetClosedCaptionValue2(uint8_t value) { closed_caption_value_2_.Set(value); }

void VocariManagerOptionsImpl::SetClosedCaptionCharEdgeStyle(const std::string& value) { closed_caption_char_edge_style_.Set(value); }

void VocariManagerOptionsImpl::SetClosedCaptionColor2(const std::string& value) { closed_caption_color_2_.Set(value); }

void VocariManagerOptionsImpl::SetClosedCaptionValue3(uint8_t value) { closed_caption_value_3_.Set(value); }

void VocariManagerOptionsImpl::SetClosedCaptionColor3(const std::string& value) { closed_caption_color_3_.Set(value); }

// Takes a bool, although InternalConfig holds this switch as a uint8_t; an integer argument of 2
// arrives as true.
void VocariManagerOptionsImpl::SetAccessibilitySwitchC(bool value) { accessibility_switch_c_.Set(value); }

void VocariManagerOptionsImpl::SetSurfaceTypeString(const std::string& value) { surface_type_string_.Set(value); }

void VocariManagerOptionsImpl::SetProductName(const std::string& value) { product_name_.Set(value); }

void VocariManagerOptionsImpl::SetDeviceModel(const std::string& value) { device_model_.Set(value); }

void VocariManagerOptionsImpl::SetManufacturer(const std::string& value) { manufacturer_.Set(value); }

void VocariManagerOptionsImpl::SetUserAgent(const std::string& value) { user_agent_.Set(value); }

void VocariManagerOptionsImpl::SetEnableScreenSearch(bool value) { enable_screen_search_.Set(value); }

void VocariManagerOptionsImpl::SetEventLoggingMode(int32_t value) { event_logging_mode_.Set(value); }

void VocariManagerOptionsImpl::SetRealignReferencePowerThreshold(double value) { realign_reference_power_threshold_.Set(value); }

}  // namespace vocari_client
