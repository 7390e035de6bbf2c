# Project-wide compile settings and the small helpers every component uses.

# Warnings apply to project targets only (through vocari_target_settings), never to
# generated code, which gets its own relaxed settings.
set(VOCARI_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter)
if(VOCARI_WERROR)
  list(APPEND VOCARI_WARNING_FLAGS -Werror)
endif()

# Benchmark builds only: compile everything (the library and the header-only references
# alike) for the build machine's instruction set.
option(VOCARI_BENCH_NATIVE "Compile with -march=native (benchmark builds only)" OFF)
if(VOCARI_BENCH_NATIVE)
  add_compile_options(-march=native)
endif()

# 32-bit targets: 64-bit file offsets and inode numbers, so that stat, readdir and
# files past 2 GiB behave as on 64-bit (a 32-bit readdir fails outright on a file
# system whose directory offsets need 64 bits). Debian's libevent is built so too.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()

# Debug-info builds (the sanitizer test build, the fuzz build, the armhf build) carry
# line tables only: sanitizer reports and backtraces keep their files, lines and
# inlined frames, while objects, links and the build's disk shrink by half. Debugging
# with variables: -DVOCARI_FULL_DEBUG_INFO=ON. GCC and clang take the last -g level.
option(VOCARI_FULL_DEBUG_INFO "Full debug information in Debug and RelWithDebInfo builds" OFF)
if(NOT VOCARI_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()

# mold links the test build's 200-odd programs several times faster than the default
# linker at the same output; any other linker is still used where mold is missing or
# refused. -DVOCARI_LINKER=default keeps the compiler's own.
set(VOCARI_LINKER "mold" CACHE STRING "Linker to ask the compiler for (mold, lld, default)")
include(CheckLinkerFlag)
if(NOT VOCARI_LINKER STREQUAL "default")
  check_linker_flag(CXX "-fuse-ld=${VOCARI_LINKER}" VOCARI_LINKER_${VOCARI_LINKER}_ACCEPTED)
  if(VOCARI_LINKER_${VOCARI_LINKER}_ACCEPTED)
    add_link_options("-fuse-ld=${VOCARI_LINKER}")
    # The option checks below ask the same linker.
    list(APPEND CMAKE_REQUIRED_LINK_OPTIONS "-fuse-ld=${VOCARI_LINKER}")
  endif()
endif()

# Linked programs and libraries keep their debug sections compressed (gdb and the
# sanitizers' symbolizer inflate them) and, where the linker packs them, their relative
# relocations as a bitmap. Each test program carries the library's whole debug data and,
# in a sanitizer build, a relocated record per check site; together they made a full
# test build need more disk than a small build machine has to spare.
check_linker_flag(CXX "LINKER:--compress-debug-sections=zlib" VOCARI_LINKER_COMPRESS_DEBUG)
if(VOCARI_LINKER_COMPRESS_DEBUG)
  add_link_options("LINKER:--compress-debug-sections=zlib")
endif()
# Other targets' linkers warn and go on without it, so only x86-64 is asked. mold 1.10
# packs them without the version requirement glibc's loader then insists on.
set(vocari_using_mold OFF)
if(VOCARI_LINKER STREQUAL "mold" AND VOCARI_LINKER_mold_ACCEPTED)
  set(vocari_using_mold ON)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$" AND NOT vocari_using_mold)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" VOCARI_LINKER_PACK_RELOCS)
  if(VOCARI_LINKER_PACK_RELOCS)
    add_link_options("LINKER:-z,pack-relative-relocs")
  endif()
endif()

# VOCARI_SANITIZER_FLAGS: what every object and link of the build gets, also for the
# programs a test compiles itself (a host loading the shared library must carry the same
# runtime).
set(VOCARI_SANITIZER_FLAGS "")
if(VOCARI_SANITIZE)
  set(VOCARI_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                             -fno-omit-frame-pointer)
  add_compile_options(${VOCARI_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()
# The fuzz build: clang with libFuzzer's coverage instrumentation and ASan + UBSan for
# everything; only the fuzz targets link the libFuzzer driver.
if(VOCARI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VOCARI_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VOCARI_TSAN)
  set(VOCARI_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${VOCARI_SANITIZER_FLAGS})
  add_link_options(-fsanitize=thread)
endif()

# Includes are rooted at the repository root ("base/logging.h").
include_directories(${PROJECT_SOURCE_DIR})

set(VOCARI_GEN_DIR ${PROJECT_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${VOCARI_GEN_DIR})

function(vocari_target_settings target)
  target_compile_options(${target} PRIVATE ${VOCARI_WARNING_FLAGS})
endfunction()

# The sanitizer test build links the components as shared libraries: two hundred test
# programs then carry only their own code instead of each a static copy of everything
# they reach (a whole-run test alone was 200 MB), which took most of that build's disk
# and link time. The library that hosts load, libvocari_embedder.so, stays one object
# built from static archives in every build (its tests check its exported names and
# what it builds while it loads): in this mode each component also has an archive of
# the same objects, `<name>_static`, and the library links those (vocari_link_product).
# Libraries that use GoogleTest stay static in every build: Debian ships GoogleTest as
# archives only, and one copy of it per test program is the only sound number.
set(vocari_shared_default OFF)
if(VOCARI_SANITIZE AND VOCARI_BUILD_TESTS AND NOT VOCARI_FUZZ)
  set(vocari_shared_default ON)
endif()
option(VOCARI_SHARED_COMPONENTS "Link the components as shared libraries (test builds)"
       ${vocari_shared_default})
set_property(GLOBAL PROPERTY VOCARI_SHARED_LIBRARIES "")
set_property(GLOBAL PROPERTY VOCARI_STATIC_ONLY_LIBRARIES "")
set_property(GLOBAL PROPERTY VOCARI_PRODUCTS "")

# True in OUT when one of LIBS is GoogleTest or a library that uses it.
function(vocari_uses_gtest out)
  get_property(static_only GLOBAL PROPERTY VOCARI_STATIC_ONLY_LIBRARIES)
  set(${out} FALSE PARENT_SCOPE)
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^GTest::" OR lib IN_LIST static_only)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# vocari_component_library(NAME [STATIC_ONLY] [WHOLE_ARCHIVE_OF objects] SOURCES...)
# Adds the library NAME in the build's kind (static, or shared with a `NAME_static`
# twin). STATIC_ONLY keeps it an archive in every build. WHOLE_ARCHIVE_OF makes NAME
# the shared face of the static library OBJECTS, whose objects the product links whole
# (static initialisers register things nobody names).
function(vocari_component_library name)
  cmake_parse_arguments(ARG "STATIC_ONLY" "WHOLE_ARCHIVE_OF" "" ${ARGN})
  if(NOT VOCARI_SHARED_COMPONENTS OR ARG_STATIC_ONLY)
    add_library(${name} STATIC ${ARG_UNPARSED_ARGUMENTS})
    if(ARG_STATIC_ONLY)
      set_property(GLOBAL APPEND PROPERTY VOCARI_STATIC_ONLY_LIBRARIES ${name})
    endif()
    return()
  endif()
  # The twin archive has no link items of its own: the product's link walks the shared
  # libraries' items and swaps each for its twin.
  if(ARG_WHOLE_ARCHIVE_OF)
    add_library(${name} SHARED $<TARGET_OBJECTS:${ARG_WHOLE_ARCHIVE_OF}>)
    add_library(${name}_static STATIC EXCLUDE_FROM_ALL
                $<TARGET_OBJECTS:${ARG_WHOLE_ARCHIVE_OF}>)
    set_target_properties(${name} PROPERTIES VOCARI_WHOLE_ARCHIVE TRUE)
  else()
    add_library(${name} SHARED ${ARG_UNPARSED_ARGUMENTS})
    add_library(${name}_static STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}>)
  endif()
  set_target_properties(${name} PROPERTIES VOCARI_STATIC_TWIN ${name}_static)
  set_property(GLOBAL APPEND PROPERTY VOCARI_SHARED_LIBRARIES ${name})
endfunction()

# vocari_whole_archive(NAME OBJECTS): NAME, an interface library, brings every object
# of the static library OBJECTS into whatever links it (registrations made by static
# initialisers). With shared components OBJECTS is itself shared and loaded whole.
function(vocari_whole_archive name objects)
  add_library(${name} INTERFACE)
  if(VOCARI_SHARED_COMPONENTS)
    target_link_libraries(${name} INTERFACE ${objects})
    set_target_properties(${objects} PROPERTIES VOCARI_WHOLE_ARCHIVE TRUE)
  else()
    target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${objects}>")
  endif()
endfunction()

# vocari_library(NAME SOURCES ... [LIBS ...] [PRIVATE_LIBS ...])
# A library of the build's kind; LIBS are public (used in headers), PRIVATE_LIBS are not.
function(vocari_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  vocari_uses_gtest(uses_gtest ${ARG_LIBS} ${ARG_PRIVATE_LIBS})
  if(uses_gtest)
    vocari_component_library(${name} STATIC_ONLY ${ARG_SOURCES})
  else()
    vocari_component_library(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  vocari_target_settings(${name})
endfunction()

# vocari_link_product(TARGET LIBS...): TARGET, a shared object for hosts, links LIBS
# and everything they reach statically, whatever kind the components are in this build.
function(vocari_link_product target)
  if(NOT VOCARI_SHARED_COMPONENTS)
    target_link_libraries(${target} PRIVATE ${ARGN})
    return()
  endif()
  # Compiled against the components' headers as if it linked them; linked from their
  # archives once every component exists (vocari_finish_products).
  foreach(lib IN LISTS ARGN)
    target_include_directories(${target} PRIVATE
      $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE
      $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
  set_target_properties(${target} PROPERTIES VOCARI_PRODUCT_ROOTS "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY VOCARI_PRODUCTS ${target})
endfunction()

# The link items of TARGET as written (directory markers and LINK_ONLY wrappers off).
function(vocari_link_items out target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(items ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(items ${target} LINK_LIBRARIES)
  endif()
  set(result "")
  if(items)
    foreach(item IN LISTS items)
      if(item MATCHES "^::@")
        continue()
      endif()
      if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
        set(item "${CMAKE_MATCH_1}")
      endif()
      list(APPEND result "${item}")
    endforeach()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Links each product to the archives of everything its roots reach. A test-only
# library (one that uses GoogleTest) reached from a product, or from any shared
# component, fails the configuration (it would bring a second GoogleTest), and so
# does an archive of the tree linked into a shared component.
function(vocari_finish_products)
  if(NOT VOCARI_SHARED_COMPONENTS)
    return()
  endif()
  get_property(static_only GLOBAL PROPERTY VOCARI_STATIC_ONLY_LIBRARIES)
  get_property(shared GLOBAL PROPERTY VOCARI_SHARED_LIBRARIES)
  foreach(lib IN LISTS shared)
    vocari_link_items(items ${lib})
    foreach(item IN LISTS items)
      if(item IN_LIST static_only OR item MATCHES "^GTest::")
        message(FATAL_ERROR "${lib} links the test-only ${item}")
      endif()
      # An archive of the tree inside a shared library would be a second copy of its
      # globals in every program that also reaches it another way.
      if(TARGET ${item})
        get_target_property(type ${item} TYPE)
        get_target_property(imported ${item} IMPORTED)
        if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
          message(FATAL_ERROR "${lib} links the archive ${item}: make it a component")
        endif()
      endif()
    endforeach()
  endforeach()
  get_property(products GLOBAL PROPERTY VOCARI_PRODUCTS)
  foreach(product IN LISTS products)
    get_target_property(queue ${product} VOCARI_PRODUCT_ROOTS)
    set(seen "")
    set(archives "")
    set(whole "")
    set(others "")
    while(queue)
      list(POP_FRONT queue item)
      if(item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${item}")
      if(NOT TARGET "${item}")
        list(APPEND others "${item}")
        continue()
      endif()
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        list(APPEND queue ${aliased})
        continue()
      endif()
      get_target_property(imported ${item} IMPORTED)
      if(imported)
        list(APPEND others ${item})
        continue()
      endif()
      if(item IN_LIST static_only)
        message(FATAL_ERROR "${product} reaches the test-only ${item}")
      endif()
      get_target_property(type ${item} TYPE)
      if(type STREQUAL "SHARED_LIBRARY")
        get_target_property(twin ${item} VOCARI_STATIC_TWIN)
        if(NOT twin)
          message(FATAL_ERROR "${product} reaches ${item}, which has no archive")
        endif()
        get_target_property(whole_archive ${item} VOCARI_WHOLE_ARCHIVE)
        if(whole_archive)
          list(APPEND whole "$<LINK_LIBRARY:WHOLE_ARCHIVE,${twin}>")
        else()
          list(APPEND archives ${twin})
        endif()
      elseif(type STREQUAL "STATIC_LIBRARY")
        list(APPEND archives ${item})
      endif()
      vocari_link_items(items ${item})
      list(APPEND queue ${items})
    endwhile()
    string(REPLACE ";" "," group "${archives}")
    target_link_libraries(${product} PRIVATE ${whole} "$<LINK_GROUP:RESCAN,${group}>"
                                             ${others})
  endforeach()
endfunction()

# vocari_test(NAME SOURCES ... [LIBS ...] [TIMEOUT seconds] [SERIAL] [LABELS ...]
#             [ENVIRONMENT VAR=value])
# A GoogleTest executable; every test case becomes its own CTest test. LABELS become
# CTest labels of each case, and the target `tests_<label>` builds every executable
# with that label (`armhf`: the part of the suite CI also runs on 32-bit ARM).
set_property(GLOBAL PROPERTY VOCARI_TEST_LABELS "")

# Every code path runs many times slower under a user-mode emulator (the armhf build
# under qemu-user): the bound CTest puts on each whole test grows by this factor there.
# Time bounds inside the tests are their own.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(vocari_default_timeout_factor 3)
else()
  set(vocari_default_timeout_factor 1)
endif()
set(VOCARI_TIMEOUT_FACTOR ${vocari_default_timeout_factor} CACHE STRING
    "Factor on each test's CTest timeout (3 under an emulator)")

function(vocari_test name)
  if(NOT VOCARI_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT;ENVIRONMENT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${VOCARI_TIMEOUT_FACTOR}")
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # Test programs are linked at a fixed address: the pointers in their (sanitizer)
  # records are then resolved by the linker instead of relocated by the loader at each
  # of the suite's few thousand process starts, and the programs keep no relocation
  # table on disk.
  target_link_options(${name} PRIVATE -no-pie)
  vocari_target_settings(${name})
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(ARG_ENVIRONMENT)
    # One variable: the environment of every case of the executable.
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_LABELS)
    # One value per property: gtest_discover_tests would split a list.
    string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
    list(APPEND props LABELS "${labels}")
    foreach(label IN LISTS ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY VOCARI_TEST_LABELS ${label})
      set_property(GLOBAL APPEND PROPERTY VOCARI_TESTS_${label} ${name})
    endforeach()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# vocari_fuzzer(NAME SOURCES ... [LIBS ...] [MAX_LEN bytes] [DICT file] [MALLOC_LIMIT_MB n])
# A libFuzzer target, built only in the fuzz build (VOCARI_FUZZ=ON, clang), as part of
# the `fuzz` target. Its seed corpus is the folder fuzz_corpus/NAME beside it; DICT is
# a libFuzzer dictionary there. The fuzz build runs each target briefly over its
# corpus as a CTest test (label "fuzz"); scripts/run-fuzzers runs them at length.
# MALLOC_LIMIT_MB bounds any single allocation (default: the 512 MB memory limit).
#
# The clang sanitizer test build also builds every target, with libFuzzer as its driver
# but without coverage instrumentation, and replays its seed corpus once as a CTest
# test (label "fuzz"): the seeds' regression check under ASan and UBSan from the
# objects the tests already compiled, without a second build of the library.
set_property(GLOBAL PROPERTY VOCARI_FUZZERS "")
set(VOCARI_FUZZ_REPLAY OFF)
if(NOT VOCARI_FUZZ AND VOCARI_SANITIZE AND VOCARI_BUILD_TESTS
   AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VOCARI_FUZZ_REPLAY ON)
endif()
function(vocari_fuzzer name)
  if(NOT VOCARI_FUZZ AND NOT VOCARI_FUZZ_REPLAY)
    return()
  endif()
  cmake_parse_arguments(ARG "" "MAX_LEN;DICT;MALLOC_LIMIT_MB" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(NOT ARG_MALLOC_LIMIT_MB)
    set(ARG_MALLOC_LIMIT_MB 512)
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "${name}: no seed corpus in ${corpus}")
  endif()
  if(VOCARI_FUZZ_REPLAY)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer -no-pie)
    vocari_target_settings(${name})
    # -runs=0: every seed once, then exit.
    add_test(NAME ${name}.seeds
             COMMAND ${name} -runs=0 -rss_limit_mb=512 -malloc_limit_mb=${ARG_MALLOC_LIMIT_MB}
                     -max_len=${ARG_MAX_LEN} -timeout=10 -close_fd_mask=3 ${corpus})
    math(EXPR seeds_timeout "120 * ${VOCARI_TIMEOUT_FACTOR}")
    set_tests_properties(${name}.seeds PROPERTIES TIMEOUT ${seeds_timeout} LABELS fuzz)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  vocari_target_settings(${name})
  set(dict "")
  if(ARG_DICT)
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${ARG_DICT})
  endif()
  set_property(GLOBAL APPEND PROPERTY VOCARI_FUZZERS
               "${name}|$<TARGET_FILE:${name}>|${ARG_MAX_LEN}|${corpus}|${dict}|${ARG_MALLOC_LIMIT_MB}")
  # Regression: the seeds, then a few seconds of fuzzing from them. New inputs go to a
  # scratch folder, never into the checked-in corpus.
  set(scratch ${PROJECT_BINARY_DIR}/fuzz-regression/${name})
  add_test(NAME ${name}.regression
           COMMAND ${CMAKE_COMMAND} -E env bash ${PROJECT_SOURCE_DIR}/scripts/run-fuzzers
                   --regression ${VOCARI_FUZZ_REGRESSION_SECONDS} --only ${name}
                   ${PROJECT_BINARY_DIR}/fuzzers.txt ${PROJECT_BINARY_DIR})
  set_tests_properties(${name}.regression PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

function(vocari_finish_fuzzers)
  if(NOT VOCARI_FUZZ)
    return()
  endif()
  get_property(fuzzers GLOBAL PROPERTY VOCARI_FUZZERS)
  set(names "")
  set(lines "")
  foreach(entry IN LISTS fuzzers)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 n)
    list(APPEND names ${n})
    string(APPEND lines "${entry}\n")
  endforeach()
  add_custom_target(fuzz)
  if(names)
    add_dependencies(fuzz ${names})
  endif()
  # One line per target: name|binary|max_len|corpus|dictionary|malloc_limit_mb.
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers.txt CONTENT "${lines}")
endfunction()

# Called once after every component: the `tests_<label>` targets.
function(vocari_finish_tests)
  get_property(labels GLOBAL PROPERTY VOCARI_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(tests GLOBAL PROPERTY VOCARI_TESTS_${label})
    add_custom_target(tests_${label})
    add_dependencies(tests_${label} ${tests})
  endforeach()
endfunction()

# vocari_benchmark(NAME SOURCES ... [LIBS ...] [SMOKE_SERIAL] [SMOKE_ENVIRONMENT VAR=value])
# A Google Benchmark executable, part of the `bench` target. The test build runs each
# one once as a short smoke test; `make bench` runs them in a Release build.
# SMOKE_ENVIRONMENT is the environment of the smoke run only (a benchmark whose work is
# fixed, not timed, reads there how little of it to do); SMOKE_SERIAL runs it alone.
set_property(GLOBAL PROPERTY VOCARI_BENCHMARKS "")
function(vocari_benchmark name)
  if(NOT VOCARI_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "SMOKE_SERIAL" "SMOKE_ENVIRONMENT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main)
  vocari_target_settings(${name})
  set_property(GLOBAL APPEND PROPERTY VOCARI_BENCHMARKS ${name})
  set_property(GLOBAL PROPERTY VOCARI_BENCHMARK_SMOKE_ENVIRONMENT_${name} "${ARG_SMOKE_ENVIRONMENT}")
  set_property(GLOBAL PROPERTY VOCARI_BENCHMARK_SMOKE_SERIAL_${name} ${ARG_SMOKE_SERIAL})
endfunction()

function(vocari_finish_benchmarks)
  if(NOT VOCARI_BUILD_BENCH)
    return()
  endif()
  get_property(benches GLOBAL PROPERTY VOCARI_BENCHMARKS)
  add_custom_target(bench)
  if(benches)
    add_dependencies(bench ${benches})
  endif()
  # One line per program: name|binary. run_benchmarks.sh runs them all, each to its own
  # files under bench-results/, and ends with the table of hot paths.
  set(lines "")
  foreach(b IN LISTS benches)
    string(APPEND lines "${b}|$<TARGET_FILE:${b}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/benchmarks.txt CONTENT "${lines}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/run_benchmarks.sh
       CONTENT "#!/bin/sh\nexec bash \"${PROJECT_SOURCE_DIR}/scripts/run-benchmarks\" \"${PROJECT_BINARY_DIR}\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  if(VOCARI_BUILD_TESTS AND benches)
    # Smoke run: every benchmark once, briefly, so a broken one shows in CI.
    add_custom_target(bench_smoke_build ALL DEPENDS ${benches})
    # Every row of `make bench`'s table names a benchmark that exists (each program
    # only lists its benchmarks).
    add_test(NAME bench_table_rows
             COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/bench-table --check
                     ${PROJECT_BINARY_DIR}/benchmarks.txt
                     ${PROJECT_SOURCE_DIR}/scripts/bench-pairs.txt)
    math(EXPR rows_timeout "120 * ${VOCARI_TIMEOUT_FACTOR}")
    set_tests_properties(bench_table_rows PROPERTIES TIMEOUT ${rows_timeout} LABELS bench)
    foreach(b IN LISTS benches)
      add_test(NAME ${b}.smoke COMMAND ${b} --benchmark_min_time=0.001)
      math(EXPR smoke_timeout "300 * ${VOCARI_TIMEOUT_FACTOR}")
      set_tests_properties(${b}.smoke PROPERTIES TIMEOUT ${smoke_timeout} LABELS bench)
      get_property(environment GLOBAL PROPERTY VOCARI_BENCHMARK_SMOKE_ENVIRONMENT_${b})
      if(environment)
        set_tests_properties(${b}.smoke PROPERTIES ENVIRONMENT "${environment}")
      endif()
      get_property(serial GLOBAL PROPERTY VOCARI_BENCHMARK_SMOKE_SERIAL_${b})
      if(serial)
        set_tests_properties(${b}.smoke PROPERTIES RUN_SERIAL TRUE)
      endif()
    endforeach()
  endif()
endfunction()

# vocari_proto_library(NAME PROTOS ... [DEPS ...])
# Compiles lite .proto files (paths relative to this folder) with the include root at
# the repository root, so imports read "shared/proto/foo.proto". The objects live in a
# static library that reaches every final binary whole-archive: extensions register
# themselves from static initialisers, and a plain archive link would drop the object
# files nobody names. Link NAME, never NAME_objects.
function(vocari_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(srcs "")
  set(hdrs "")
  set(abs_protos "")
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(stem ${proto} NAME_WE)
    get_filename_component(sub ${proto} DIRECTORY)
    if(sub)
      set(out_dir ${VOCARI_GEN_DIR}/${rel_dir}/${sub})
    else()
      set(out_dir ${VOCARI_GEN_DIR}/${rel_dir})
    endif()
    set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${proto})
    list(APPEND abs_protos ${abs})
    list(APPEND srcs ${out_dir}/${stem}.pb.cc)
    list(APPEND hdrs ${out_dir}/${stem}.pb.h)
  endforeach()
  add_custom_command(
    OUTPUT ${srcs} ${hdrs}
    COMMAND protobuf::protoc --cpp_out=${VOCARI_GEN_DIR} -I ${PROJECT_SOURCE_DIR} ${abs_protos}
    DEPENDS ${abs_protos} protobuf::protoc
    COMMENT "protoc ${name}"
    VERBATIM)
  add_library(${name}_objects STATIC ${srcs} ${hdrs})
  target_include_directories(${name}_objects PUBLIC ${VOCARI_GEN_DIR})
  target_link_libraries(${name}_objects PUBLIC protobuf::libprotobuf-lite)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${name}_objects PUBLIC ${dep})
  endforeach()
  # Generated code: no project warnings.
  target_compile_options(${name}_objects PRIVATE -w)
  if(VOCARI_SHARED_COMPONENTS)
    # One shared copy of the messages and their registrations for every test program.
    vocari_component_library(${name} WHOLE_ARCHIVE_OF ${name}_objects)
    target_include_directories(${name} PUBLIC ${VOCARI_GEN_DIR})
    target_link_libraries(${name} PUBLIC protobuf::libprotobuf-lite ${ARG_DEPS})
  else()
    vocari_whole_archive(${name} ${name}_objects)
  endif()
endfunction()
