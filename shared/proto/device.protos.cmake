# Device description schemas: identity, capabilities, properties, configuration,
# settings, supported features and location.
list(APPEND SHARED_PROTO_FILES
  device_type.proto
  surface_identity.proto
  capabilities.proto
  supported_features.proto
  device_properties.proto
  device_config.proto
  vocari_voice_settings.proto
  device_settings.proto
  location_descriptor.proto
)
