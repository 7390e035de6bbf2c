# Hand-written helpers over the conversation schemas: typed values and parameter
# lists, execution plans, request parameters, speech texts and pushed events.
vocari_library(conversation_util
  SOURCES
    async_event_util.cc
    execution_plan_util.cc
    request_params_util.cc
    speech_output_util.cc
    typed_value.cc
  LIBS shared_proto base)

vocari_test(conversation_util_unittests
  SOURCES
    async_event_util_test.cc
    execution_plan_util_test.cc
    request_params_util_test.cc
    speech_output_util_test.cc
    typed_value_test.cc
  LIBS conversation_util base_test_support)

vocari_test(conversation_schemas_unittests
  SOURCES conversation_schemas_test.cc
  LIBS conversation_util shared_proto shared_proto_test_support)

if(VOCARI_BUILD_TESTS)
  vocari_lite_runtime_check(conversation_schemas_lite_runtime_check
    TARGETS conversation_util_unittests conversation_schemas_unittests)
endif()
