# Action argument schemas: date and time types, providers and images, and the
# arguments, parameters, inputs and results of the built-in client operations.
list(APPEND SHARED_PROTO_FILES
  datetime_type.proto
  duration_type.proto
  alarm_params.proto
  timer_params.proto
  ringtone_task_metadata.proto
  delayed_action.proto
  scheduler_args.proto
  scheduler_input.proto
  scheduler_params.proto
  device_args.proto
  mic_args.proto
  client_reconnect_args.proto
  update_experiments_args.proto
  upload_crash_report_properties.proto
  hold_args.proto
  hold_params.proto
  common_clock_input.proto
  common_clock_source_args.proto
  provider_type.proto
  image_type.proto
  media_args.proto
  media_metadata_type.proto
  media_params.proto
  vocari_sdk_device_params.proto
  device_actions_handler_context.proto
  device_actions_response_args.proto
  libvocari_filter_device_args.proto
  feedback_args.proto
  notification_args.proto
  notification_input.proto
  notification_params.proto
  storybooks.proto
  storybooks_params.proto
  storybooks_perform_operation_args.proto
)
