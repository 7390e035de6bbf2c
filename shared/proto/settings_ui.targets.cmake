# Tests of the settings-UI and home-automation schemas.
if(VOCARI_BUILD_TESTS)
  vocari_test(settings_ui_schemas_test
    SOURCES settings_ui_schemas_test.cc
    LIBS shared_proto shared_proto_test_support shared_proto_schema_checks)

  vocari_lite_runtime_check(settings_ui_schemas_lite_runtime_check
    TARGETS settings_ui_schemas_test)
endif()
