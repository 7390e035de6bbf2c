# Settings-UI pages, headers and envelope, and the explicit home-automation messages.
list(APPEND SHARED_PROTO_FILES
  explicit_automation.proto
  location.proto
  vocari_device_settings_ui.proto
  header.proto
  about_me_settings_ui.proto
  contact_ui.proto
  settings_ui.proto
)
