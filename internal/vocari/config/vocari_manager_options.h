// The options a host sets to override parts of the internal configuration at run
// time: locale and time zone, the volume scale, the device's names, the user agent,
// accessibility and closed captions, do-not-disturb, alarm durations, screen search,
// event logging and one audio-pipeline threshold.
//
// A host gets an empty object, calls setters and hands it to the manager, which copies
// it. Each option is a ConfigValue: a setter stores the value and marks it given.
// Any thread may call the setters; each option is guarded only by its own mutex, so a
// reader may see one option from before and another from after concurrent setters.
#ifndef INTERNAL_VOCARI_CONFIG_VOCARI_MANAGER_OPTIONS_H_
#define INTERNAL_VOCARI_CONFIG_VOCARI_MANAGER_OPTIONS_H_

#include <cstdint>
#include <string>

#include "internal/vocari/config/config_value.h"

namespace vocari_client {

// The setters in the order of the manager's method table (slot 2 onwards).
class VocariManagerOptions {
 public:
  // Under the Itanium C++ ABI a virtual destructor takes two method-table entries, the complete
  // and the deleting one, so slots 0 and 1 belong to it and the first setter lands on slot 2.
  // Moving it below the setters would shift the slot numbers noted here. Being virtual, it also
  // lets an owner delete an implementation through a pointer to this interface.
  virtual ~VocariManagerOptions() = default;
  // A caller built against this table reaches a setter by position, not by name, so inserting,
  // removing or reordering declarations makes such a caller run a different setter. A new setter
  // can go after the last one without moving the existing slots.
  virtual void SetFactoryLocale(const std::string& value) = 0;  // Slot 2.
  virtual void SetLocaleOverride(const std::string& value) = 0;  // Slot 3.
  virtual void SetTimezoneOverride(const std::string& value) = 0;  // Slot 4.
  // A bool option has three states: not given, given as false and given as true. Calling this with
  // false is not the same as leaving it alone, although the stored value reads false in both
  // cases.
  virtual void SetHotwordPreference(bool value) = 0;  // Slot 5.
  virtual void SetVolumeMaxLevel(int32_t value) = 0;  // Slot 6.
  virtual void SetNumberOfVolumeSteps(int32_t value) = 0;  // Slot 7.
  // The five levels are separate options. Setting level 3 alone leaves level 2 not given, so a
  // reader has to check each level's flag and cannot take one given level as a sign that the whole
  // scale was supplied.
  virtual void SetVolumeLevel1(int32_t value) = 0;  // Slot 8.
  virtual void SetVolumeLevel2(int32_t value) = 0;  // Slot 9.
  virtual void SetVolumeLevel3(int32_t value) = 0;  // Slot 10.
  virtual void SetVolumeLevel4(int32_t value) = 0;  // Slot 11.
  virtual void SetVolumeLevel5(int32_t value) = 0;  // Slot 12.
  virtual void SetVolumeDefaultLevel(int32_t value) = 0;  // Slot 13.
  // The numbers in the do-not-disturb names do not follow the slots: options 1, 3, 2, 4 and 6 sit
  // in slots 14 to 18. Sorting them by name would swap slots 15 and 16, and as both take a bool
  // the compiler would not notice.
  virtual void SetDndOption1(bool value) = 0;  // Slot 14.
  virtual void SetDndOption3(bool value) = 0;  // Slot 15.
  virtual void SetDndOption2(bool value) = 0;  // Slot 16.
  virtual void SetDndOption4(bool value) = 0;  // Slot 17.
  virtual void SetDndOption6(bool value) = 0;  // Slot 18.
  // Durations are 64-bit milliseconds. A count such as 2^40 ms, about 34.8 years, passes through
  // intact, while a 32-bit parameter would top out at 2147483647 ms, a little under 25 days.
  virtual void SetDefaultRingDurationMs(int64_t value) = 0;  // Slot 19.
  virtual void SetSecondAlarmDurationMs(int64_t value) = 0;  // Slot 20.
  virtual void SetHotwordBeepEnabled(bool value) = 0;  // Slot 21.
  virtual void SetEndpointBeepEnabled(bool value) = 0;  // Slot 22.
  virtual void SetAccessibilityFlag(bool value) = 0;  // Slot 23.
  virtual void SetA11yOption2(bool value) = 0;  // Slot 24.
  virtual void SetA11yOption3(bool value) = 0;  // Slot 25.
  virtual void SetA11yOption4(bool value) = 0;  // Slot 26.
  virtual void SetA11yOption5(bool value) = 0;  // Slot 27.
  virtual void SetColorCorrectionMode(const std::string& value) = 0;  // Slot 28.
  // Switches A and B come before the closed-caption setters and C after them, at slot 39. The gap
  // is part of the table's layout, so the three cannot be grouped together.
  virtual void SetAccessibilitySwitchA(bool value) = 0;  // Slot 29.
  virtual void SetAccessibilitySwitchB(bool value) = 0;  // Slot 30.
  virtual void SetClosedCaptionFontFamily(const std::string& value) = 0;  // Slot 31.
  virtual void SetClosedCaptionColor1(const std::string& value) = 0;  // Slot 32.
  virtual void SetClosedCaptionValue1(uint16_t value) = 0;  // Slot 33.
  // An argument above 255 wraps on conversion to uint8_t before the setter sees it: 300 arrives as
  // 44. The 16-bit setter above takes values up to 65535, so the two are not interchangeable for
  // large numbers.
  virtual void SetClosedCaptionValue2(uint8_t value) = 0;  // Slot 34.
  virtual void SetClosedCaptionCharEdgeStyle(const std::string& value) = 0;  // Slot 35.
  virtual void SetClosedCaptionColor2(const std::string& value) = 0;  // Slot 36.
  virtual void SetClosedCaptionValue3(uint8_t value) = 0;  // Slot 37.
  virtual void SetClosedCaptionColor3(const std::string& value) = 0;  // Slot 38.
  virtual void SetAccessibilitySwitchC(bool value) = 0;  // Slot 39.
  virtual void SetSurfaceTypeString(const std::string& value) = 0;  // Slot 40.
  // An empty string counts as a given value: the option's flag is set and its value is empty. The
  // call therefore cannot withdraw an earlier override; assigning a fresh options object does
  // that, for the whole set at once.
  virtual void SetProductName(const std::string& value) = 0;  // Slot 41.
  virtual void SetDeviceModel(const std::string& value) = 0;  // Slot 42.
  virtual void SetManufacturer(const std::string& value) = 0;  // Slot 43.
  virtual void SetUserAgent(const std::string& value) = 0;  // Slot 44.
  virtual void SetEnableScreenSearch(bool value) = 0;  // Slot 45.
  // The parameter is a plain int32_t, so the type does not confine it to known modes. Because 0 is
  // also the default value, it takes the option's flag to tell a given 0 from no call.
  virtual void SetEventLoggingMode(int32_t value) = 0;  // Slot 46.
  virtual void SetRealignReferencePowerThreshold(double value) = 0;  // Slot 47.
};

// Keeps one ConfigValue behind each setter and adds a read accessor for it. The accessors are not
// part of the interface, so code that reads options needs this type rather than
// VocariManagerOptions. Setter, accessor and member belong together; a new option needs all three.
class VocariManagerOptionsImpl : public VocariManagerOptions {
 public:
  // Every option at its default, none given.
  VocariManagerOptionsImpl();
  // Option by option, each under the source option's mutex.
  VocariManagerOptionsImpl(const VocariManagerOptionsImpl& other);
  // Replaces every option, given or not, in slot order; no two option mutexes are
  // ever held at once.
  VocariManagerOptionsImpl& operator=(const VocariManagerOptionsImpl& other);
  ~VocariManagerOptionsImpl() override;

  // These overrides reuse the slots laid down by the base class, so their order here has no effect
  // on the table. The override keyword turns a signature that drifts from the base into a compile
  // error instead of an extra slot.
  void SetFactoryLocale(const std::string& value) override;
  void SetLocaleOverride(const std::string& value) override;
  void SetTimezoneOverride(const std::string& value) override;
  void SetHotwordPreference(bool value) override;
  void SetVolumeMaxLevel(int32_t value) override;
  void SetNumberOfVolumeSteps(int32_t value) override;
  void SetVolumeLevel1(int32_t value) override;
  void SetVolumeLevel2(int32_t value) override;
  void SetVolumeLevel3(int32_t value) override;
  void SetVolumeLevel4(int32_t value) override;
  void SetVolumeLevel5(int32_t value) override;
  void SetVolumeDefaultLevel(int32_t value) override;
  void SetDndOption1(bool value) override;
  void SetDndOption3(bool value) override;
  void SetDndOption2(bool value) override;
  void SetDndOption4(bool value) override;
  void SetDndOption6(bool value) override;
  void SetDefaultRingDurationMs(int64_t value) override;
  void SetSecondAlarmDurationMs(int64_t value) override;
  void SetHotwordBeepEnabled(bool value) override;
  void SetEndpointBeepEnabled(bool value) override;
  void SetAccessibilityFlag(bool value) override;
  void SetA11yOption2(bool value) override;
  void SetA11yOption3(bool value) override;
  void SetA11yOption4(bool value) override;
  void SetA11yOption5(bool value) override;
  void SetColorCorrectionMode(const std::string& value) override;
  void SetAccessibilitySwitchA(bool value) override;
  void SetAccessibilitySwitchB(bool value) override;
  void SetClosedCaptionFontFamily(const std::string& value) override;
  void SetClosedCaptionColor1(const std::string& value) override;
  void SetClosedCaptionValue1(uint16_t value) override;
  void SetClosedCaptionValue2(uint8_t value) override;
  void SetClosedCaptionCharEdgeStyle(const std::string& value) override;
  void SetClosedCaptionColor2(const std::string& value) override;
  void SetClosedCaptionValue3(uint8_t value) override;
  void SetClosedCaptionColor3(const std::string& value) override;
  void SetAccessibilitySwitchC(bool value) override;
  void SetSurfaceTypeString(const std::string& value) override;
  void SetProductName(const std::string& value) override;
  void SetDeviceModel(const std::string& value) override;
  void SetManufacturer(const std::string& value) override;
  void SetUserAgent(const std::string& value) override;
  void SetEnableScreenSearch(bool value) override;
  void SetEventLoggingMode(int32_t value) override;
  void SetRealignReferencePowerThreshold(double value) override;

  // The accessors hand out a reference to the live option, not a snapshot. It stays valid as long
  // as this object does, and a later setter call shows through it. Calling has_value() and then
  // value() makes two separate reads that a concurrent setter can fall between; Get() returns
  // flag, value and default together.
  const ConfigValue<std::string>& factory_locale() const { return factory_locale_; }
  const ConfigValue<std::string>& locale_override() const { return locale_override_; }
  const ConfigValue<std::string>& timezone_override() const { return timezone_override_; }
  const ConfigValue<bool>& hotword_preference() const { return hotword_preference_; }
  const ConfigValue<int32_t>& volume_max_level() const { return volume_max_level_; }
  const ConfigValue<int32_t>& number_of_volume_steps() const { return number_of_volume_steps_; }
  const ConfigValue<int32_t>& volume_level_1() const { return volume_level_1_; }
  const ConfigValue<int32_t>& volume_level_2() const { return volume_level_2_; }
  const ConfigValue<int32_t>& volume_level_3() const { return volume_level_3_; }
  const ConfigValue<int32_t>& volume_level_4() const { return volume_level_4_; }
  const ConfigValue<int32_t>& volume_level_5() const { return volume_level_5_; }
  const ConfigValue<int32_t>& volume_default_level() const { return volume_default_level_; }
  const ConfigValue<bool>& dnd_option_1() const { return dnd_option_1_; }
  const ConfigValue<bool>& dnd_option_3() const { return dnd_option_3_; }
  const ConfigValue<bool>& dnd_option_2() const { return dnd_option_2_; }
  const ConfigValue<bool>& dnd_option_4() const { return dnd_option_4_; }
  const ConfigValue<bool>& dnd_option_6() const { return dnd_option_6_; }
  const ConfigValue<int64_t>& default_ring_duration_ms() const { return default_ring_duration_ms_; }
  const ConfigValue<int64_t>& second_alarm_duration_ms() const { return second_alarm_duration_ms_; }
  const ConfigValue<bool>& hotword_beep_enabled() const { return hotword_beep_enabled_; }
  const ConfigValue<bool>& endpoint_beep_enabled() const { return endpoint_beep_enabled_; }
  const ConfigValue<bool>& accessibility_flag() const { return accessibility_flag_; }
  const ConfigValue<bool>& a11y_option_2() const { return a11y_option_2_; }
  const ConfigValue<bool>& a11y_option_3() const { return a11y_option_3_; }
  const ConfigValue<bool>& a11y_option_4() const { return a11y_option_4_; }
  const ConfigValue<bool>& a11y_option_5() const { return a11y_option_5_; }
  const ConfigValue<std::string>& color_correction_mode() const { return color_correction_mode_; }
  const ConfigValue<bool>& accessibility_switch_a() const { return accessibility_switch_a_; }
  const ConfigValue<bool>& accessibility_switch_b() const { return accessibility_switch_b_; }
  const ConfigValue<std::string>& closed_caption_font_family() const { return closed_caption_font_family_; }
  const ConfigValue<std::string>& closed_caption_color_1() const { return closed_caption_color_1_; }
  const ConfigValue<uint16_t>& closed_caption_value_1() const { return closed_caption_value_1_; }
  const ConfigValue<uint8_t>& closed_caption_value_2() const { return closed_caption_value_2_; }
  const ConfigValue<std::string>& closed_caption_char_edge_style() const { return closed_caption_char_edge_style_; }
  const ConfigValue<std::string>& closed_caption_color_2() const { return closed_caption_color_2_; }
  const ConfigValue<uint8_t>& closed_caption_value_3() const { return closed_caption_value_3_; }
  const ConfigValue<std::string>& closed_caption_color_3() const { return closed_caption_color_3_; }
  const ConfigValue<bool>& accessibility_switch_c() const { return accessibility_switch_c_; }
  const ConfigValue<std::string>& surface_type_string() const { return surface_type_string_; }
  const ConfigValue<std::string>& product_name() const { return product_name_; }
  const ConfigValue<std::string>& device_model() const { return device_model_; }
  const ConfigValue<std::string>& manufacturer() const { return manufacturer_; }
  const ConfigValue<std::string>& user_agent() const { return user_agent_; }
  const ConfigValue<bool>& enable_screen_search() const { return enable_screen_search_; }
  const ConfigValue<int32_t>& event_logging_mode() const { return event_logging_mode_; }
  const ConfigValue<double>& realign_reference_power_threshold() const { return realign_reference_power_threshold_; }

 private:
  // Members are initialised in declaration order, whatever order a constructor lists them in, so
  // keeping them in slot order makes construction follow slot order too. The string options have
  // no initialiser here and start with an empty string.
  ConfigValue<std::string> factory_locale_;
  ConfigValue<std::string> locale_override_;
  ConfigValue<std::string> timezone_override_;
  // The braced value is the default, which value() returns with has_value() still false until the
  // setter is called. A false read here does not by itself mean that a host asked for false.
  ConfigValue<bool> hotword_preference_{false};
  ConfigValue<int32_t> volume_max_level_{0};
  ConfigValue<int32_t> number_of_volume_steps_{0};
  ConfigValue<int32_t> volume_level_1_{0};
  ConfigValue<int32_t> volume_level_2_{0};
  ConfigValue<int32_t> volume_level_3_{0};
  ConfigValue<int32_t> volume_level_4_{0};
  ConfigValue<int32_t> volume_level_5_{0};
  ConfigValue<int32_t> volume_default_level_{0};
  ConfigValue<bool> dnd_option_1_{false};
  ConfigValue<bool> dnd_option_3_{false};
  ConfigValue<bool> dnd_option_2_{false};
  ConfigValue<bool> dnd_option_4_{false};
  ConfigValue<bool> dnd_option_6_{false};
  ConfigValue<int64_t> default_ring_duration_ms_{0};
  ConfigValue<int64_t> second_alarm_duration_ms_{0};
  ConfigValue<bool> hotword_beep_enabled_{false};
  ConfigValue<bool> endpoint_beep_enabled_{false};
  ConfigValue<bool> accessibility_flag_{false};
  ConfigValue<bool> a11y_option_2_{false};
  ConfigValue<bool> a11y_option_3_{false};
  ConfigValue<bool> a11y_option_4_{false};
  ConfigValue<bool> a11y_option_5_{false};
  ConfigValue<std::string> color_correction_mode_;
  ConfigValue<bool> accessibility_switch_a_{false};
  ConfigValue<bool> accessibility_switch_b_{false};
  ConfigValue<std::string> closed_caption_font_family_;
  ConfigValue<std::string> closed_caption_color_1_;
  // The three closed-caption numbers start at 100, unlike the other integer options, which start
  // at 0. A reader that takes value() without looking at the flag gets 100 for them.
  ConfigValue<uint16_t> closed_caption_value_1_{100};
  ConfigValue<uint8_t> closed_caption_value_2_{100};
  ConfigValue<std::string> closed_caption_char_edge_style_;
  ConfigValue<std::string> closed_caption_color_2_;
  ConfigValue<uint8_t> closed_caption_value_3_{100};
  ConfigValue<std::string> closed_caption_color_3_;
  ConfigValue<bool> accessibility_switch_c_{false};
  ConfigValue<std::string> surface_type_string_;
  ConfigValue<std::string> product_name_;
  ConfigValue<std::string> device_model_;
  ConfigValue<std::string> manufacturer_;
  ConfigValue<std::string> user_agent_;
  ConfigValue<bool> enable_screen_search_{false};
  ConfigValue<int32_t> event_logging_mode_{0};
  // Before any call value() and default_value() are both -90.0. After
  // SetRealignReferencePowerThreshold(-60.5) value() is -60.5 while default_value() stays -90.0.
  ConfigValue<double> realign_reference_power_threshold_{-90.0};
};

}  // namespace vocari_client

#endif  // INTERNAL_VOCARI_CONFIG_VOCARI_MANAGER_OPTIONS_H_
