# Built-in sound clips: Opus-in-Ogg streams made by the build from Debian tools and
# compiled into a small generated target of their own.
#
#   vocari_clip(<list-var> NAME <name> SERIAL <n> CHANNELS <c> RATE <hz>
#               SPEECH <text> | TONE <sox synth arguments...>)
#     Appends one clip to <list-var> (in the caller's scope). SPEECH is spoken by
#     espeak-ng; TONE is made by sox from the given `synth` arguments (and any sox
#     effects after them). Either way sox then gives the channel count and the rate,
#     and opusenc encodes under the fixed stream serial, so two builds produce the
#     same bytes.
#
#   vocari_clip_table(<target> CLIPS <files...> HEADER <include path>
#                     NAMESPACE <ns> TYPE <struct> TABLE <array> COUNT <constant>)
#     A static library <target> holding the clips, in order, as the array the header
#     declares: `extern const TYPE TABLE[COUNT];` with TYPE {data, size}.
find_program(VOCARI_ESPEAK_NG espeak-ng)
find_program(VOCARI_SOX sox)
find_program(VOCARI_OPUSENC opusenc)

set(VOCARI_CLIP_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_clips.cmake)

function(vocari_clip list_var)
  cmake_parse_arguments(ARG "" "NAME;SERIAL;CHANNELS;RATE;SPEECH" "TONE" ${ARGN})
  foreach(required NAME SERIAL CHANNELS RATE)
    if(NOT ARG_${required})
      message(FATAL_ERROR "vocari_clip needs ${required}")
    endif()
  endforeach()
  file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(clip_dir ${VOCARI_GEN_DIR}/${rel_dir}/clips)
  file(MAKE_DIRECTORY ${clip_dir})
  set(raw ${clip_dir}/${ARG_NAME}.raw.wav)
  set(wav ${clip_dir}/${ARG_NAME}.wav)
  set(out ${clip_dir}/${ARG_NAME}.opus)

  if(DEFINED ARG_SPEECH)
    set(source_command ${VOCARI_ESPEAK_NG} -v en-us -s 165 -w ${raw} ${ARG_SPEECH})
    set(tools VOCARI_ESPEAK_NG VOCARI_SOX VOCARI_OPUSENC)
  elseif(ARG_TONE)
    # sox's repeatable mode seeds its dither, so the bytes do not change between runs.
    set(source_command ${VOCARI_SOX} -R -n -b 16 -r ${ARG_RATE} -c ${ARG_CHANNELS} ${raw}
        synth ${ARG_TONE})
    set(tools VOCARI_SOX VOCARI_OPUSENC)
  else()
    message(FATAL_ERROR "vocari_clip ${ARG_NAME}: SPEECH or TONE is needed")
  endif()

  set(have_tools TRUE)
  foreach(tool IN LISTS tools)
    if(NOT ${tool})
      set(have_tools FALSE)
    endif()
  endforeach()
  if(have_tools)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${source_command}
      COMMAND ${VOCARI_SOX} -R ${raw} -c ${ARG_CHANNELS} -r ${ARG_RATE} ${wav}
      COMMAND ${VOCARI_OPUSENC} --quiet --serial ${ARG_SERIAL} ${wav} ${out}
      COMMAND ${CMAKE_COMMAND} -E remove ${raw} ${wav}
      DEPENDS ${CMAKE_CURRENT_LIST_FILE} ${PROJECT_SOURCE_DIR}/cmake/builtin_clips.cmake
      COMMENT "Built-in clip ${ARG_NAME}"
      VERBATIM)
  else()
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E echo
              "espeak-ng, sox and opusenc are needed for the built-in clips: run scripts/setup"
      COMMAND false
      VERBATIM)
  endif()
  set(${list_var} ${${list_var}} ${out} PARENT_SCOPE)
endfunction()

function(vocari_clip_table target)
  cmake_parse_arguments(ARG "" "HEADER;NAMESPACE;TYPE;TABLE;COUNT" "CLIPS" ${ARGN})
  file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(source ${VOCARI_GEN_DIR}/${rel_dir}/${target}.cc)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DOUT=${source} "-DCLIPS=${ARG_CLIPS}" -DHEADER=${ARG_HEADER}
            -DNAMESPACE=${ARG_NAMESPACE} -DTYPE=${ARG_TYPE} -DTABLE=${ARG_TABLE}
            -DCOUNT=${ARG_COUNT} -P ${VOCARI_CLIP_EMBED_SCRIPT}
    DEPENDS ${ARG_CLIPS} ${VOCARI_CLIP_EMBED_SCRIPT}
    COMMENT "Embedding the built-in clips of ${target}"
    VERBATIM)
  # Generated code: no project warnings.
  vocari_component_library(${target} ${source} ${PROJECT_SOURCE_DIR}/${ARG_HEADER})
  target_compile_options(${target} PRIVATE -w)
endfunction()
