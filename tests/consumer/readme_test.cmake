# The README's code blocks: each one is one that a test runs as written, and this test runs those
# that no other does. Run as a script:
#
#   cmake -DIMGSTAMP=<program> -DWORK_DIR=... -P readme_test.cmake
#
#   - The quick start's first line, in the source archive of this tree (cmake/source_archive.cmake)
#     unpacked: the release build, and the sample stamped. Its second line, the test workflow, is
#     CI's first command (.ci/run).
#   - The usage block: each of its forms is one that imgstamp --help lists.
#   - The Make blocks run in make_test.cmake, the CMake blocks in cross_test.cmake.
# A block that none of these knows fails the test. WORK_DIR is emptied first. Without git (the
# source archive is made from a checkout) the test says "Skipped for the machine", or fails under
# IMGSTAMP_NO_SKIP (as in CI).
cmake_minimum_required(VERSION 3.25)
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
include("${CMAKE_CURRENT_LIST_DIR}/readme_blocks.cmake")
foreach(required IMGSTAMP WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(readme "${source_dir}/README.md")

# Each block that a test runs: its fence's language ("-" for none), a pattern of its first line,
# and which test.
set(known
  "-|^cmake --workflow --preset release && |the quick start, below"
  "-|^imgstamp STACK HEAP INPUT OUTPUT |the usage, below"
  "make|^STACK := |make_test.cmake"
  "make|^NM +:= |make_test.cmake"
  "cmake|^cmake_minimum_required\\(|cross_test.cmake"
  "cmake|^include\\(FetchContent\\)$|cross_test.cmake (fetchcontent)")
readme_blocks("${readme}" blocks)
foreach(block IN LISTS blocks)
  string(FIND "${block}" "|" bar)
  string(SUBSTRING "${block}" 0 ${bar} language)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${block}" ${bar} -1 first)
  set(claimed FALSE)
  foreach(row IN LISTS known)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 known_language)
    list(GET row 1 pattern)
    if(language STREQUAL known_language AND first MATCHES "${pattern}")
      set(claimed TRUE)
    endif()
  endforeach()
  if(NOT claimed)
    message(FATAL_ERROR "README.md has a ```${language} block that no test runs: ${first}")
  endif()
endforeach()

# The usage: every form is the program's own.
execute_process(COMMAND "${IMGSTAMP}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "imgstamp --help: ${status}")
endif()
string(REPLACE "imgstamp --help | --version" "imgstamp --help\nimgstamp --version" help "${help}")
string(REGEX REPLACE "(^|\n)(Usage:)? +" "\\1" help "${help}")
readme_block("${readme}" - "^imgstamp STACK HEAP INPUT OUTPUT " usage)
string(REGEX REPLACE " *#[^\n]*" "" usage "${usage}")
string(REGEX REPLACE "\n$" "" usage "${usage}")
string(REPLACE "\n" ";" forms "${usage}")
foreach(form IN LISTS forms)
  string(FIND "\n${help}\n" "\n${form}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the README's usage shows '${form}', which imgstamp --help does not:\n"
                        "${help}")
  endif()
endforeach()

# The quick start's first line, in a tree that holds what a checkout holds.
find_program(git git NO_CACHE)
if(NOT git OR NOT EXISTS "${source_dir}/.git")
  set(what "no git checkout of ${source_dir}, which the source archive is made from")
  if(DEFINED ENV{IMGSTAMP_NO_SKIP})
    message(FATAL_ERROR "cannot run here: ${what}")
  endif()
  message("Skipped for the machine: ${what}")
  return()
endif()
file(STRINGS "${source_dir}/CMakeLists.txt" project_line REGEX "^project\\(imgstamp VERSION ")
string(REGEX MATCH "VERSION ([0-9.]+)" _ "${project_line}")
set(version "${CMAKE_MATCH_1}")
execute_process(COMMAND ${CMAKE_COMMAND} "-DSOURCE_DIR=${source_dir}" "-DVERSION=${version}"
                        "-DOUTPUT_DIR=${WORK_DIR}" -P "${source_dir}/cmake/source_archive.cmake"
  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the source archive: ${status}\n${log}")
endif()
file(ARCHIVE_EXTRACT INPUT "${WORK_DIR}/imgstamp-${version}.tar.gz" DESTINATION "${WORK_DIR}")
set(tree "${WORK_DIR}/imgstamp-${version}")
readme_block("${readme}" - "^cmake --workflow --preset release && " quick_start)
string(REGEX MATCH "^[^\n]*" first_line "${quick_start}")
execute_process(COMMAND /bin/sh -c "${first_line}" WORKING_DIRECTORY "${tree}"
  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${first_line}: ${status}\n${log}")
endif()
file(READ "${tree}/examples/sample.img" sample HEX)
file(READ "${tree}/stamped.img" stamped HEX)
string(SUBSTRING "${sample}" 0 352 before_stack)
string(SUBSTRING "${sample}" 360 176 between)
string(SUBSTRING "${sample}" 544 -1 after_heap)
if(NOT stamped STREQUAL "${before_stack}801fff00${between}00100000${after_heap}")
  message(FATAL_ERROR "the quick start's stamped.img is not the sample with 801FFF00 100000")
endif()
