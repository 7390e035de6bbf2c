# Tests of the device description schemas.
if(VOCARI_BUILD_TESTS)
  vocari_test(device_schemas_test
    SOURCES device_schemas_test.cc
    LIBS shared_proto shared_proto_test_support shared_proto_schema_checks)

  # Its own binary: links the schema target as every final binary does and names
  # only an extendee.
  vocari_test(device_schemas_link_test
    SOURCES device_schemas_link_test.cc
    LIBS shared_proto shared_proto_link_testdata)

  vocari_lite_runtime_check(device_schemas_lite_runtime_check
    TARGETS device_schemas_test device_schemas_link_test shared_proto_test_support_test)
endif()
