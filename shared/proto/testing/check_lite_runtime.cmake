# Run as `cmake -DREADELF=... -DNM=... -DBINARIES=a;b -P check_lite_runtime.cmake`.
# Fails when a binary uses the full protobuf runtime: a NEEDED entry for
# libprotobuf.so, or symbols of classes only the full runtime has (descriptors,
# reflection-based Message). Also fails when a binary shows no trace of the lite
# runtime at all, so that a change of link mode cannot make the check pass vacuously.
foreach(var READELF NM BINARIES)
  if(NOT ${var})
    message(FATAL_ERROR "check_lite_runtime: ${var} is not set")
  endif()
endforeach()

foreach(binary IN LISTS BINARIES)
  execute_process(COMMAND ${READELF} -d ${binary}
                  OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${binary} failed: ${err}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
  if(needed MATCHES "\\[libprotobuf\\.so")
    message(FATAL_ERROR "${binary} needs the full protobuf runtime: ${needed}")
  endif()

  execute_process(COMMAND ${NM} -C ${binary}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -C ${binary} failed: ${err}")
  endif()
  if(symbols MATCHES "google::protobuf::(DescriptorPool|Reflection|Message::)")
    message(FATAL_ERROR "${binary} holds symbols of the full protobuf runtime")
  endif()

  if(NOT needed MATCHES "\\[libprotobuf-lite\\.so" AND
     NOT symbols MATCHES "google::protobuf::MessageLite::")
    message(FATAL_ERROR "${binary} shows no protobuf lite runtime; the check means nothing")
  endif()
  message(STATUS "${binary}: lite runtime only")
endforeach()
