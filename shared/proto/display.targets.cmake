# Tests of the display protocol schemas.
if(VOCARI_BUILD_TESTS)
  vocari_test(display_schemas_test
    SOURCES display_schemas_test.cc
    LIBS shared_proto shared_proto_test_support shared_proto_schema_checks)

  # Its own binary: registers a test-only image extension with a required field.
  vocari_test(display_schemas_init_test
    SOURCES display_schemas_init_test.cc
    LIBS shared_proto shared_proto_required_extension_testdata shared_proto_test_support)

  vocari_lite_runtime_check(display_schemas_lite_runtime_check
    TARGETS display_schemas_test display_schemas_init_test)
endif()
