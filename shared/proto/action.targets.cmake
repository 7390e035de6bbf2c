# Tests of the action argument schemas.
if(VOCARI_BUILD_TESTS)
  vocari_test(action_schemas_test
    SOURCES action_schemas_test.cc
    LIBS shared_proto shared_proto_test_support shared_proto_schema_checks)

  # Its own binary: links the schema target as the library does and names only the
  # extendee of the notification extensions.
  vocari_test(action_schemas_link_test
    SOURCES action_schemas_link_test.cc
    LIBS shared_proto)

  vocari_lite_runtime_check(action_schemas_lite_runtime_check
    TARGETS action_schemas_test action_schemas_link_test)
endif()
