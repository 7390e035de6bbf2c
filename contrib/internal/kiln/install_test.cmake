# Installs the "embedder" component of a build into a scratch prefix, then, as a
# host's build would: compiles the sample host with the flags `pkg-config --cflags
# --libs vocari_embedder` gives (and the build's C flags, so a sanitizer build links),
# and checks the installed shared object: its SONAME, the header beside it and that
# exactly the eleven public names are exported.
#
#   cmake -DBUILD=<build dir> -DCC=<compiler> -DFLAGS=<flags, "|"-separated> -DNM=<nm>
#         -DOBJDUMP=<objdump> -DSOURCE=<sample_host.c> -DCHECK=<check_exported_symbols.cmake>
#         -DWORK=<scratch folder> -P install_test.cmake
string(REPLACE "|" ";" flags "${FLAGS}")
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --component embedder
                        --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${out}")
endif()
message("${out}")

file(GLOB_RECURSE pc_files ${prefix}/*/vocari_embedder.pc)
list(LENGTH pc_files count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "Expected one vocari_embedder.pc under ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs vocari_embedder
                RESULT_VARIABLE result OUTPUT_VARIABLE pc_flags ERROR_VARIABLE errors
                OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 30)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config failed (${result}): ${errors}")
endif()
message(STATUS "pkg-config --cflags --libs vocari_embedder: ${pc_flags}")
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")

execute_process(
  COMMAND ${CC} -std=c11 -Wall -Wextra -Werror ${flags} ${SOURCE} ${pc_flags} -pthread
          -o ${WORK}/vocari_sample_host
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The sample host does not build against the installed tree (${result}):\n${out}")
endif()

string(REGEX MATCH "-L([^;]+)" unused "${pc_flags}")
set(libdir ${CMAKE_MATCH_1})
if(NOT EXISTS ${libdir}/libvocari_embedder.so)
  message(FATAL_ERROR "No libvocari_embedder.so in ${libdir}")
endif()
file(GLOB headers ${prefix}/include/vocari_embedder.h)
if(NOT headers)
  message(FATAL_ERROR "No vocari_embedder.h in ${prefix}/include")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${libdir}/libvocari_embedder.so
                RESULT_VARIABLE result OUTPUT_VARIABLE dynamic TIMEOUT 30)
if(NOT dynamic MATCHES "SONAME +libvocari_embedder\\.so\\.1\n")
  message(FATAL_ERROR "The installed object's SONAME is not libvocari_embedder.so.1")
endif()
if(NOT EXISTS ${libdir}/libvocari_embedder.so.1)
  message(FATAL_ERROR "No libvocari_embedder.so.1 in ${libdir}")
endif()

set(LIBRARY ${libdir}/libvocari_embedder.so)
include(${CHECK})
