# Conversation protocol schemas: typed values, deltas, client operations and inputs,
# execution plans and request parameters.
list(APPEND SHARED_PROTO_FILES
  protobuf.proto
  conversation_params.proto
  response_code.proto
  client_op.proto
  client_input.proto
  speech.proto
  text.proto
  lite_wrappers.proto
  conversation.proto
  text_input.proto
  preset_input.proto
  synchronous_playback_input.proto
  basic_block.proto
  execution_plan.proto
  client_execution_params.proto
  request_logging_params.proto
  legacy_request_params.proto
  user_profile_params.proto
  tts_args.proto
  vocari_async_event.proto
)
