# imgstamp_stamp(): imgstamp as a step of a CMake build. The installed package's config and the
# source tree's own CMakeLists.txt both include this file, so a project gets the same function
# whether it finds an installed imgstamp or builds it as a subproject; either way the program is
# the target imgstamp::imgstamp.
#
#   imgstamp_stamp(OUTPUT <out> INPUT <in> STACK <value> HEAP <value>)
#     A custom command that makes <out>, a copy of <in> with both fields set, whenever <in> or the
#     program changes. Some target must list <out> among its sources or DEPENDS for it to run.
#   imgstamp_stamp(TARGET <target> IMAGE <file> STACK <value> HEAP <value>)
#     A step after each build of <target> that sets both fields in <file> itself (--in-place): for a
#     target that writes the image, e.g. IMAGE $<TARGET_FILE:<target>>.
#
# Relative paths are read as add_custom_command() reads them: <in> from the current source folder,
# <out> and <file> from the current binary folder. The values are the program's STACK and HEAP,
# hexadecimal; the program, not this function, decides what it accepts.
include_guard(GLOBAL)
# A function runs under the policies in effect where it was defined: these, whatever the calling
# project's own cmake_minimum_required() says.
cmake_policy(PUSH)
cmake_policy(VERSION 3.15...3.25)

function(imgstamp_stamp)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT;INPUT;TARGET;IMAGE;STACK;HEAP" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "imgstamp_stamp: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(keyword IN LISTS arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "imgstamp_stamp: ${keyword} needs a value")
  endforeach()

  if(DEFINED arg_OUTPUT OR DEFINED arg_INPUT)
    set(form OUTPUT)
    set(form_keywords OUTPUT INPUT)
  elseif(DEFINED arg_TARGET OR DEFINED arg_IMAGE)
    set(form TARGET)
    set(form_keywords TARGET IMAGE)
  else()
    message(FATAL_ERROR "imgstamp_stamp: give OUTPUT and INPUT, or TARGET and IMAGE")
  endif()
  if(form STREQUAL "OUTPUT" AND (DEFINED arg_TARGET OR DEFINED arg_IMAGE))
    message(FATAL_ERROR "imgstamp_stamp: give OUTPUT and INPUT (a new file) or TARGET and IMAGE "
                        "(in place), not both")
  endif()
  foreach(keyword IN LISTS form_keywords ITEMS STACK HEAP)
    if("${arg_${keyword}}" STREQUAL "")
      message(FATAL_ERROR "imgstamp_stamp: ${keyword} is missing")
    endif()
  endforeach()

  if(NOT TARGET imgstamp::imgstamp)
    message(FATAL_ERROR "imgstamp_stamp: there is no imgstamp::imgstamp target: "
                        "find_package(imgstamp) or add imgstamp's source folder first")
  endif()
  # Built here as a subproject of a cross build, the program is for the target machine: unless an
  # emulator runs it, the build would stop at its first image with an exec format error.
  get_target_property(imported imgstamp::imgstamp IMPORTED)
  get_target_property(emulator imgstamp::imgstamp CROSSCOMPILING_EMULATOR)
  if(CMAKE_CROSSCOMPILING AND NOT imported AND NOT emulator)
    message(FATAL_ERROR
      "imgstamp_stamp: imgstamp is being cross-compiled with this build, and its program cannot "
      "run here; use an installed imgstamp (find_package) built for this machine")
  endif()

  if(form STREQUAL "OUTPUT")
    get_filename_component(input "${arg_INPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    get_filename_component(output_dir "${output}" DIRECTORY)
    file(RELATIVE_PATH shown "${CMAKE_BINARY_DIR}" "${output}")
    # DEPENDS on the target, not only COMMAND: that makes the program's file a dependency too, so
    # that a new imgstamp stamps the images again.
    add_custom_command(OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
      COMMAND imgstamp::imgstamp "${arg_STACK}" "${arg_HEAP}" "${input}" "${output}"
      DEPENDS "${input}" imgstamp::imgstamp
      COMMENT "Stamping ${shown}"
      VERBATIM)
  else()
    if(NOT TARGET "${arg_TARGET}")
      message(FATAL_ERROR "imgstamp_stamp: TARGET ${arg_TARGET} is not a target")
    endif()
    # The working folder makes a relative IMAGE the same file under every generator.
    add_custom_command(TARGET "${arg_TARGET}" POST_BUILD
      COMMAND imgstamp::imgstamp --in-place "${arg_STACK}" "${arg_HEAP}" "${arg_IMAGE}"
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      COMMENT "Stamping the image of ${arg_TARGET} in place"
      VERBATIM)
  endif()
endfunction()

cmake_policy(POP)
