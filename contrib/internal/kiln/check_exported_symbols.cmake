# Lists the defined dynamic symbols of the shared library (nm -D --defined-only) and
# compares them with the public names: the ten functions of the C interface and the
# object entry point, nothing more and nothing less.
#
#   cmake -DNM=<nm> -DLIBRARY=<libvocari_embedder.so> -P check_exported_symbols.cmake
set(expected
  NewLibvocariEntrypoint
  vocari_device_id
  vocari_free
  vocari_new
  vocari_send_text_query
  vocari_set_access_token
  vocari_set_mic_mute
  vocari_start
  vocari_start_conversation
  vocari_stop_conversation
  vocari_version)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result
                TIMEOUT 50)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed (${result}): ${errors}")
endif()

# Lines read "<value> <type> <name>[@<version>]".
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "Unexpected nm line: ${line}")
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  message(FATAL_ERROR "Exported symbols differ.\n  not expected: ${extra}\n  missing: ${missing}")
endif()
list(LENGTH found count)
message(STATUS "${count} exported symbols, as expected")
