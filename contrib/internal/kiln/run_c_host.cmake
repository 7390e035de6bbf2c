# Compiles the C host program with the build's C compiler and flags, linked with -ldl
# and the thread library alone, then runs it (under the cross build's emulator, if
# any) with a time bound, in a fresh home and configuration directory of its own.
# STANDIN (may be empty) is the speech-service stand-in the cases that need one use.
#
#   cmake -DCC=<compiler> -DFLAGS=<flags, "|"-separated> -DEMULATOR=<command, "|"-separated>
#         -DSOURCE=<embedder_c_host.c> -DINCLUDE=<source root> -DLIBRARY=<.so>
#         -DWORK=<scratch folder> [-DSTANDIN=<speech_standin>] -P run_c_host.cmake
string(REPLACE "|" ";" flags "${FLAGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/home/.config)
set(program ${WORK}/embedder_c_host)

execute_process(
  COMMAND ${CC} -std=c11 -Wall -Wextra -Werror ${flags} -I ${INCLUDE} ${SOURCE}
          -o ${program} -ldl -pthread
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out
  TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Compiling the C host failed (${result}):\n${out}")
endif()

# The library's files (configuration, mic state, the file provider's root) stay in the
# scratch folder; ALSA finds no configuration of the user there.
set(ENV{HOME} ${WORK}/home)
set(ENV{XDG_CONFIG_HOME} ${WORK}/home/.config)
execute_process(
  COMMAND ${emulator} ${program} ${LIBRARY} ${WORK} "${STANDIN}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out
  TIMEOUT 1100)
message("${out}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The C host failed: ${result}")
endif()
