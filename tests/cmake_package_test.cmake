# Builds tests/consumer, a project that calls imgstamp from its build, and checks what the build
# made. Run as a script: cmake -DMODE=... -DVERSION=... -DWORK_DIR=... -P cmake_package_test.cmake
#
#   MODE=installed     installs the build in IMGSTAMP_BINARY_DIR, moves the installed tree, and
#                      finds it where it was moved to with find_package()
#   MODE=unpacked      finds the package in PREFIX: an unpacked archive, or a package's usr/ folder;
#                      then a cross build finds it there too (consumer/cross_test.cmake)
#   MODE=subproject    adds this source tree with add_subdirectory()
#   MODE=fetchcontent  adds this source tree with FetchContent
#   MODE=arguments     calls imgstamp_stamp() and imgstamp_check() wrongly, once for each row of a
#                      table, and rightly
#
# In the two subproject modes a project of its own first checks that imgstamp leaves the project
# that adds it as it was. The consumer is built with a demanding project's warnings, errors all
# (strict_flags below), which imgstamp's sources meet as a subproject.
#
# VERSION is the version that imgstamp's project() sets. GENERATOR, MAKE_PROGRAM and CXX_COMPILER,
# when given, are the consumer's. CXX_COMPILER_NAME, in place of CXX_COMPILER, names a compiler
# to look for on the PATH: where there is none, the test says "Skipped for the machine" and
# passes, or fails where IMGSTAMP_NO_SKIP is set (as in CI). WORK_DIR is emptied first.
cmake_minimum_required(VERSION 3.25)
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
foreach(required MODE VERSION WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

if(DEFINED CXX_COMPILER_NAME)
  find_program(CXX_COMPILER NAMES "${CXX_COMPILER_NAME}" NO_CACHE)
  if(NOT CXX_COMPILER)
    if(DEFINED ENV{IMGSTAMP_NO_SKIP})
      message(FATAL_ERROR "cannot run here: no ${CXX_COMPILER_NAME} on the PATH")
    endif()
    message("Skipped for the machine: no ${CXX_COMPILER_NAME} on the PATH")
    return()
  endif()
endif()

# The warnings of a project that wants every one of them, and none left: as its CMAKE_CXX_FLAGS,
# they reach a subproject's sources and its feature checks too.
set(strict_flags
  "-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast -Werror")

# Runs a command, and stops with what it printed if it fails; else that goes to output_var.
function(run output_var)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command}: ${status}\n${output}")
  endif()
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

# Configures a project of its own, NAME, holding CODE after its project() line. result_var is
# true if that succeeded; output_var gets the messages as one line, since CMake wraps them.
function(configure_code name code result_var output_var)
  set(project_dir "${WORK_DIR}/${name}")
  file(WRITE "${project_dir}/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.25)\nproject(${name} LANGUAGES NONE)\n${code}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${project_dir}" -B "${project_dir}/build" ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\n]+" " " output "${output}")
  if(status EQUAL 0)
    set(${result_var} TRUE PARENT_SCOPE)
  else()
    set(${result_var} FALSE PARENT_SCOPE)
  endif()
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "arguments")
  # imgstamp_stamp(CALL) after the code SETUP, in a project of its own, stops with
  # "imgstamp_stamp: " and EXPECTED; the same for FUNCTION(CALL) where FUNCTION is set, with
  # "FUNCTION: ". ARGN goes to the configure.
  function(expect_refusal name setup call expected)
    if(NOT DEFINED function)
      set(function imgstamp_stamp)
    endif()
    configure_code(${name}
      "${setup}\ninclude(\"${source_dir}/cmake/imgstamp_stamp.cmake\")\n${function}(${call})"
      configured output ${ARGN})
    string(REGEX REPLACE "[ \t\n]+" " " expected "${expected}")
    string(FIND "${output}" "${function}: ${expected}" at)
    if(configured OR at EQUAL -1)
      message(FATAL_ERROR
        "${function}(${call}) did not stop with '${function}: ${expected}':\n${output}")
    endif()
  endfunction()

  # Each row: what the message says, then the call's arguments, made where there are a program
  # target and a target named t.
  set(both "give OUTPUT and INPUT (a new file) or TARGET and IMAGE (in place), not both")
  set(rows
    "give OUTPUT and INPUT, or TARGET and IMAGE|STACK 1 HEAP 2"
    "INPUT is missing|OUTPUT out.img STACK 1 HEAP 2"
    "OUTPUT is missing|INPUT in.img STACK 1 HEAP 2"
    "IMAGE is missing|TARGET t STACK 1 HEAP 2"
    "TARGET is missing|IMAGE out.img STACK 1 HEAP 2"
    "STACK is missing|OUTPUT out.img INPUT in.img HEAP 2"
    "HEAP is missing|TARGET t IMAGE out.img STACK 1"
    "STACK is missing|OUTPUT out.img INPUT in.img STACK \"\" HEAP 2"
    "STACK needs a value|OUTPUT out.img INPUT in.img STACK HEAP 2"
    "HEAP needs a value|TARGET t IMAGE out.img STACK 1 HEAP"
    "${both}|OUTPUT out.img INPUT in.img TARGET t IMAGE out.img STACK 1 HEAP 2"
    "${both}|OUTPUT out.img INPUT in.img IMAGE out.img STACK 1 HEAP 2"
    "${both}|TARGET t IMAGE out.img INPUT in.img STACK 1 HEAP 2"
    "unexpected arguments: 0x100|OUTPUT out.img INPUT in.img STACK 1 HEAP 2 0x100"
    "TARGET nosuch is not a target|TARGET nosuch IMAGE out.img STACK 1 HEAP 2"
    # A field from a value or from a symbol, and a symbol only from a file. (OUTPUT) and (TARGET)
    # stand for the two forms' files, below.
    "give STACK or STACK_SYMBOL, not both|(OUTPUT) SYMBOLS_FROM fw STACK 1 STACK_SYMBOL s HEAP 2"
    "give HEAP or HEAP_SYMBOL, not both|(TARGET) SYMBOLS_FROM fw STACK 1 HEAP 2 HEAP_SYMBOL h"
    "STACK_SYMBOL needs SYMBOLS_FROM|(OUTPUT) STACK_SYMBOL s HEAP 2"
    "HEAP_SYMBOL needs SYMBOLS_FROM|(TARGET) STACK 1 HEAP_SYMBOL h"
    "SYMBOLS_FROM without STACK_SYMBOL or HEAP_SYMBOL|(OUTPUT) SYMBOLS_FROM fw STACK 1 HEAP 2"
    "STACK is missing: give STACK or STACK_SYMBOL|(OUTPUT) SYMBOLS_FROM fw HEAP_SYMBOL h"
    "HEAP is missing: give HEAP or HEAP_SYMBOL|(TARGET) SYMBOLS_FROM fw STACK_SYMBOL s"
    "SYMBOLS_FROM needs a value|(OUTPUT) SYMBOLS_FROM STACK_SYMBOL s HEAP 2"
    "STACK_SYMBOL needs a value|(TARGET) SYMBOLS_FROM fw STACK_SYMBOL HEAP 2")
  set(program_and_t "add_executable(imgstamp::imgstamp IMPORTED)\nadd_custom_target(t)")
  set(row_number 0)
  foreach(row IN LISTS rows)
    math(EXPR row_number "${row_number} + 1")
    string(FIND "${row}" "|" bar)
    string(SUBSTRING "${row}" 0 ${bar} expected)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${row}" ${bar} -1 call)
    string(REPLACE "(OUTPUT)" "OUTPUT out.img INPUT in.img" call "${call}")
    string(REPLACE "(TARGET)" "TARGET t IMAGE out.img" call "${call}")
    expect_refusal(call_${row_number} "${program_and_t}" "${call}" "${expected}")
  endforeach()

  # A value that is not plainly hexadecimal, and what the program would make of it (scanf's %x,
  # saturated), or "refuse" where it would refuse it. Each row: the value, then that; a STACK
  # in the OUTPUT form, a HEAP in the TARGET form.
  set(values
    "1OOOOO|00000001"      # letter O for zero
    "0x8O1FFF00|00000008"
    "0xZZ|00000000"        # the 0 of 0x is a digit read
    "0x|00000000"
    "-0x|00000000"
    "12g4|00000012"
    "-8O|FFFFFFF8"         # negated modulo 2^32
    " 100|00000100"        # white space before
    "100 |00000100"        # and after
    "0x 1|00000000"
    "123456789|7FFFFFFF"   # nine significant digits: saturated
    "-123456789|80000000"
    "0x1FFFFFFFF|7FFFFFFF"
    "000000001|00000001"   # nine digits, but for the program one significant
    "x10|refuse"
    "+-1|refuse"
    "-|refuse"
    " |refuse"
    "g|refuse")
  set(row_number 0)
  foreach(row IN LISTS values)
    math(EXPR row_number "${row_number} + 1")
    string(FIND "${row}" "|" bar)
    string(SUBSTRING "${row}" 0 ${bar} value)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${row}" ${bar} -1 read)
    if(read STREQUAL "refuse")
      set(reading "imgstamp would refuse it")
    else()
      set(reading "imgstamp would read it as ${read}")
    endif()
    expect_refusal(stack_value_${row_number} "${program_and_t}"
      "OUTPUT out.img INPUT in.img STACK \"${value}\" HEAP 2"
      "STACK ${value} is not a hexadecimal value; ${reading}")
    expect_refusal(heap_value_${row_number} "${program_and_t}"
      "TARGET t IMAGE out.img STACK_SYMBOL s SYMBOLS_FROM fw HEAP \"${value}\""
      "HEAP ${value} is not a hexadecimal value; ${reading}")
  endforeach()

  # SYMBOLS_FROM where the toolchain has no nm: CMake's own settings for none, and a name that is
  # no file.
  set(no_nm "SYMBOLS_FROM reads the symbols with the toolchain's nm, and")
  set(none "${no_nm} this toolchain has none (CMAKE_NM is")
  set(call "OUTPUT out.img INPUT in.img SYMBOLS_FROM fw STACK_SYMBOL s HEAP 2")
  set(rows
    "${none} '')|unset(CMAKE_NM)"
    "${none} '')|set(CMAKE_NM \"\")"
    "${none} 'CMAKE_NM-NOTFOUND')|set(CMAKE_NM CMAKE_NM-NOTFOUND)"
    "${no_nm} CMAKE_NM /no/such/nm is not found|set(CMAKE_NM /no/such/nm)"
    "${no_nm} CMAKE_NM no-such-imgstamp-nm is not found|set(CMAKE_NM no-such-imgstamp-nm)"
    "${no_nm} CMAKE_NM ${WORK_DIR} is not found|set(CMAKE_NM \"${WORK_DIR}\")")
  set(row_number 0)
  foreach(row IN LISTS rows)
    math(EXPR row_number "${row_number} + 1")
    string(FIND "${row}" "|" bar)
    string(SUBSTRING "${row}" 0 ${bar} expected)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${row}" ${bar} -1 setup)
    expect_refusal(no_nm_${row_number} "${program_and_t}\n${setup}" "${call}" "${expected}")
  endforeach()

  # Right calls, all in one project, which must configure and generate: the values that are
  # plainly hexadecimal, generator expressions unchecked, and symbols wherever there is an nm.
  # Without SYMBOLS_FROM, no nm is needed.
  set(calls
    "OUTPUT v1.img INPUT in.img STACK -1 HEAP +0x10"
    "OUTPUT v2.img INPUT in.img STACK 0x801FFF00 HEAP 0X100000"
    "OUTPUT v3.img INPUT in.img STACK FFFFFFFF HEAP 00000000"
    "OUTPUT v4.img INPUT in.img STACK -0x80000000 HEAP 0"
    "OUTPUT v5.img INPUT in.img STACK $<IF:$<CONFIG:Debug>,10,20> HEAP $<1:zz>"
    "TARGET t IMAGE v6.img STACK +7fffffff HEAP 1000")
  string(JOIN ")\nimgstamp_stamp(" calls ${calls})
  set(no_nm_code "${program_and_t}
set_target_properties(imgstamp::imgstamp PROPERTIES IMPORTED_LOCATION \"${CMAKE_COMMAND}\")
unset(CMAKE_NM)
include(\"${source_dir}/cmake/imgstamp_stamp.cmake\")
imgstamp_stamp(${calls})
add_custom_target(images DEPENDS v1.img v2.img v3.img v4.img v5.img)")
  configure_code(accepted_values "${no_nm_code}" configured output)
  if(NOT configured)
    message(FATAL_ERROR "right calls without SYMBOLS_FROM were refused:\n${output}")
  endif()
  set(program_file "$<TARGET_FILE:imgstamp::imgstamp>")
  set(calls
    "OUTPUT s1.img INPUT in.img SYMBOLS_FROM fw STACK_SYMBOL _estack HEAP_SYMBOL _Min_Heap_Size"
    "OUTPUT s2.img INPUT in.img SYMBOLS_FROM ${program_file} STACK 1 HEAP_SYMBOL h"
    "TARGET t IMAGE s3.img SYMBOLS_FROM /elsewhere/fw STACK_SYMBOL s HEAP 8000")
  string(JOIN ")\nimgstamp_stamp(" calls ${calls})
  # A full path, and a bare name that is looked for on the PATH: this script's own cmake, with its
  # folder first on the PATH.
  get_filename_component(cmake_dir "${CMAKE_COMMAND}" DIRECTORY)
  set(ENV{PATH} "${cmake_dir}:$ENV{PATH}")
  foreach(nm IN ITEMS "${CMAKE_COMMAND}" cmake)
    configure_code(accepted_symbols "${program_and_t}
set_target_properties(imgstamp::imgstamp PROPERTIES IMPORTED_LOCATION \"${CMAKE_COMMAND}\")
set(CMAKE_NM \"${nm}\")
include(\"${source_dir}/cmake/imgstamp_stamp.cmake\")
imgstamp_stamp(${calls})
add_custom_target(images DEPENDS s1.img s2.img)" configured output)
    if(NOT configured)
      message(FATAL_ERROR "right calls with SYMBOLS_FROM and nm ${nm} were refused:\n${output}")
    endif()
  endforeach()

  # A right call, where there is no program to run: no target for it, or one built for another
  # machine (as a subproject of a cross build) that no emulator runs.
  set(call "OUTPUT out.img INPUT in.img STACK 1 HEAP 2")
  expect_refusal(no_program "" "${call}" "there is no imgstamp::imgstamp target")
  expect_refusal(cross_built [[
set(CMAKE_CROSSCOMPILING TRUE)
add_executable(imgstamp main.cpp)
add_executable(imgstamp::imgstamp ALIAS imgstamp)]]
    "${call}" "imgstamp is being cross-compiled with this build")

  # Under a multi-configuration generator, one OUTPUT for every configuration, stamped from each
  # one's own INPUT or linked file; and the same with $<CONFIG> in OUTPUT, accepted.
  find_program(ninja ninja NO_CACHE)
  if(ninja)
    set(shared "OUTPUT images/fw.img is one file for every configuration of this multi-configuration generator, while each configuration has its own INPUT or SYMBOLS_FROM: name each configuration's image, as in OUTPUT images/firmware-$<CONFIG>.img")
    set(multi_config -G "Ninja Multi-Config" "-DCMAKE_MAKE_PROGRAM=${ninja}")
    expect_refusal(shared_input "${program_and_t}"
      "OUTPUT images/fw.img INPUT fw-$<CONFIG>.bin STACK 1 HEAP 2" "${shared}" ${multi_config})
    set(CMAKE_NM_SETUP "set(CMAKE_NM \"${CMAKE_COMMAND}\")")
    expect_refusal(shared_symbols "${program_and_t}\n${CMAKE_NM_SETUP}"
      "OUTPUT images/fw.img INPUT fw.bin SYMBOLS_FROM $<TARGET_FILE:t> STACK_SYMBOL s HEAP 2"
      "${shared}" ${multi_config})
    configure_code(per_config "${program_and_t}
set_target_properties(imgstamp::imgstamp PROPERTIES IMPORTED_LOCATION \"${CMAKE_COMMAND}\")
${CMAKE_NM_SETUP}
include(\"${source_dir}/cmake/imgstamp_stamp.cmake\")
imgstamp_stamp(OUTPUT images/fw-$<CONFIG>.img INPUT fw-$<CONFIG>.bin SYMBOLS_FROM fw
               STACK_SYMBOL s HEAP 2)
imgstamp_stamp(OUTPUT images/fixed.img INPUT fixed.bin STACK 1 HEAP 2)
add_custom_target(images DEPENDS images/fw-$<CONFIG>.img images/fixed.img)"
      configured output ${multi_config})
    if(NOT configured)
      message(FATAL_ERROR "per-configuration images were refused:\n${output}")
    endif()
  elseif(DEFINED ENV{IMGSTAMP_NO_SKIP})
    message(FATAL_ERROR "cannot run here: no ninja for the multi-configuration rows")
  endif()

  # imgstamp_check(): its own keywords, then the fields' checks, which are imgstamp_stamp()'s.
  set(function imgstamp_check)
  set(rows
    "NAME is missing|IMAGE i.img STACK 1 HEAP 2"
    "IMAGE is missing|NAME c STACK 1 HEAP 2"
    "NAME needs a value|NAME IMAGE i.img STACK 1 HEAP 2"
    "unexpected arguments: x|NAME c IMAGE i.img STACK 1 HEAP 2 x"
    "STACK is missing: give STACK or STACK_SYMBOL|NAME c IMAGE i.img HEAP 2"
    "give STACK or STACK_SYMBOL, not both|NAME c IMAGE i.img SYMBOLS_FROM fw STACK 1 STACK_SYMBOL s HEAP 2"
    "HEAP_SYMBOL needs SYMBOLS_FROM|NAME c IMAGE i.img STACK 1 HEAP_SYMBOL h"
    "SYMBOLS_FROM without STACK_SYMBOL or HEAP_SYMBOL|NAME c IMAGE i.img SYMBOLS_FROM fw STACK 1 HEAP 2"
    # (What the program would make of it, after a semicolon, as imgstamp_stamp()'s rows show.)
    "HEAP 1OOOOO is not a hexadecimal value|NAME c IMAGE i.img STACK 1 HEAP 1OOOOO"
    "STACK x10 is not a hexadecimal value|NAME c IMAGE i.img STACK x10 HEAP 2")
  set(row_number 0)
  foreach(row IN LISTS rows)
    math(EXPR row_number "${row_number} + 1")
    string(FIND "${row}" "|" bar)
    string(SUBSTRING "${row}" 0 ${bar} expected)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${row}" ${bar} -1 call)
    expect_refusal(check_${row_number} "${program_and_t}" "${call}" "${expected}")
  endforeach()
  expect_refusal(check_no_program "" "NAME c IMAGE i.img STACK 1 HEAP 2"
                 "there is no imgstamp::imgstamp target")
  set(no_nm "SYMBOLS_FROM reads the symbols with the toolchain's nm, and")
  expect_refusal(check_no_nm "${program_and_t}\nset(CMAKE_NM /no/such/nm)"
    "NAME c IMAGE i.img SYMBOLS_FROM fw STACK_SYMBOL s HEAP 2"
    "${no_nm} CMAKE_NM /no/such/nm is not found")
  unset(function)
  configure_code(accepted_checks "${program_and_t}
set_target_properties(imgstamp::imgstamp PROPERTIES IMPORTED_LOCATION \"${CMAKE_COMMAND}\")
set(CMAKE_NM \"${CMAKE_COMMAND}\")
enable_testing()
include(\"${source_dir}/cmake/imgstamp_stamp.cmake\")
imgstamp_check(NAME c1 IMAGE v1.img STACK 0x801FFF00 HEAP 100000)
imgstamp_check(NAME c2 IMAGE $<CONFIG>.img SYMBOLS_FROM fw STACK_SYMBOL s HEAP_SYMBOL h)"
    configured output)
  if(NOT configured)
    message(FATAL_ERROR "right calls of imgstamp_check() were refused:\n${output}")
  endif()
  return()
endif()

set(consumer_options -DCONSUMER_EXPECTED_VERSION=${VERSION})
if(MODE STREQUAL "installed" OR MODE STREQUAL "unpacked")
  if(MODE STREQUAL "installed")
    # Installed in one place and found in another: nothing may depend on where it was put.
    run(_ ${CMAKE_COMMAND} --install "${IMGSTAMP_BINARY_DIR}" --prefix "${WORK_DIR}/installed")
    set(PREFIX "${WORK_DIR}/moved")
    file(RENAME "${WORK_DIR}/installed" "${PREFIX}")
    set(build_paths "${IMGSTAMP_BINARY_DIR}" "${WORK_DIR}/installed")
  endif()
  list(APPEND consumer_options -DCONSUMER_IMGSTAMP=installed "-DCMAKE_PREFIX_PATH=${PREFIX}")

  # No file of the package names the tree that it was built from, nor where it was installed.
  get_filename_component(real_source_dir "${source_dir}" REALPATH)
  list(APPEND build_paths "${source_dir}" "${real_source_dir}")
  file(GLOB package_files "${PREFIX}/lib/cmake/imgstamp/*")
  if(NOT package_files)
    message(FATAL_ERROR "no files in ${PREFIX}/lib/cmake/imgstamp")
  endif()
  foreach(package_file IN LISTS package_files)
    file(READ "${package_file}" text)
    foreach(path IN LISTS build_paths)
      string(FIND "${text}" "${path}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${package_file} names ${path}")
      endif()
    endforeach()
  endforeach()

  # The version file: another major version, newer or older, is refused. The program runs on this
  # machine, so the pointer size of the project's compiler does not matter: here 2 bytes, which
  # no machine that runs CMake has.
  string(REGEX MATCH "^[0-9]+" major "${VERSION}")
  math(EXPR other_majors "${major} + 1")
  if(major GREATER 0)
    math(EXPR previous_major "${major} - 1")
    list(APPEND other_majors ${previous_major})
  endif()
  foreach(other_major IN LISTS other_majors)
    configure_code(major_${other_major} "find_package(imgstamp ${other_major} CONFIG REQUIRED)"
      configured output "-DCMAKE_PREFIX_PATH=${PREFIX}")
    string(FIND "${output}" "imgstampConfig.cmake, version: ${VERSION}" at)
    if(configured OR at EQUAL -1)
      message(FATAL_ERROR "find_package(imgstamp ${other_major}) took ${VERSION}:\n${output}")
    endif()
  endforeach()
  configure_code(pointer_size
    "set(CMAKE_SIZEOF_VOID_P 2)\nfind_package(imgstamp ${VERSION} CONFIG REQUIRED)"
    configured output "-DCMAKE_PREFIX_PATH=${PREFIX}")
  if(NOT configured)
    message(FATAL_ERROR "find_package(imgstamp) with 2-byte pointers:\n${output}")
  endif()
elseif(MODE STREQUAL "subproject" OR MODE STREQUAL "fetchcontent")
  list(APPEND consumer_options -DCONSUMER_IMGSTAMP=${MODE}
                               "-DCONSUMER_IMGSTAMP_SOURCE_DIR=${source_dir}")
else()
  message(FATAL_ERROR "MODE is installed, unpacked, subproject, fetchcontent or arguments")
endif()
set(toolchain_options "")
if(GENERATOR)
  list(APPEND toolchain_options -G "${GENERATOR}")
endif()
if(MAKE_PROGRAM)
  list(APPEND toolchain_options "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
if(CXX_COMPILER)
  list(APPEND toolchain_options "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
list(APPEND consumer_options ${toolchain_options} "-DCMAKE_CXX_FLAGS=${strict_flags}")

# As a subproject, imgstamp leaves the project that adds it as it was: a project whose project()
# gives no VERSION, as many do, and whose CPack settings come after imgstamp. Its CMAKE_PROJECT_*
# and CPACK_* variables are the same after imgstamp as before, and of its cache entries imgstamp
# adds its feature checks' answers and the three that project() makes for every project; the
# feature checks find under the strict flags what they find under none.
if(MODE STREQUAL "subproject" OR MODE STREQUAL "fetchcontent")
  if(MODE STREQUAL "subproject")
    set(add_imgstamp "add_subdirectory(\"${source_dir}\" imgstamp)")
  else()
    set(add_imgstamp "FetchContent_Declare(imgstamp SOURCE_DIR \"${source_dir}\")
FetchContent_MakeAvailable(imgstamp)")
  endif()
  set(parent_code [[
enable_language(CXX)
include(FetchContent)
function(project_state result_var)
  get_cmake_property(names VARIABLES)
  set(state "")
  foreach(name IN LISTS names)
    if(name MATCHES "^(CMAKE_PROJECT_|CPACK_)")
      string(APPEND state "${name}=${${name}}\n")
    endif()
  endforeach()
  set(${result_var} "${state}" PARENT_SCOPE)
endfunction()
project_state(state_before)
get_cmake_property(cache_before CACHE_VARIABLES)
@add_imgstamp@
project_state(state_after)
get_cmake_property(cache_after CACHE_VARIABLES)
if(NOT state_after STREQUAL state_before)
  message(FATAL_ERROR "imgstamp changed\n${state_before}into\n${state_after}")
endif()
if(NOT "${CMAKE_PROJECT_VERSION}" STREQUAL "")
  message(FATAL_ERROR "CMAKE_PROJECT_VERSION is ${CMAKE_PROJECT_VERSION}")
endif()
list(REMOVE_ITEM cache_after ${cache_before})
# FetchContent's own, which the project asked for.
list(FILTER cache_after EXCLUDE REGEX "^FETCHCONTENT_")
list(SORT cache_after)
file(WRITE "${CMAKE_BINARY_DIR}/new-cache.txt" "${cache_after}")
set(answers "")
get_cmake_property(cache_now CACHE_VARIABLES)
list(SORT cache_now)
foreach(name IN LISTS cache_now)
  if(name MATCHES "^IMGSTAMP_HAVE_")
    string(APPEND answers "${name} ${${name}}\n")
  endif()
endforeach()
file(WRITE "${CMAKE_BINARY_DIR}/answers.txt" "${answers}")
include(CPack)
]])
  string(CONFIGURE "${parent_code}" parent_code @ONLY)
  # Configures the project in the folder NAME under CMAKE_CXX_FLAGS FLAGS; what its configure added
  # to its cache goes to new_cache_var, the feature checks' answers to answers_var.
  function(configure_parent name flags new_cache_var answers_var)
    configure_code(${name} "${parent_code}" configured output ${toolchain_options}
                   "-DCMAKE_CXX_FLAGS=${flags}")
    if(NOT configured)
      message(FATAL_ERROR "a project that adds imgstamp (${MODE}), under '${flags}':\n${output}")
    endif()
    file(READ "${WORK_DIR}/${name}/build/new-cache.txt" new_cache)
    file(READ "${WORK_DIR}/${name}/build/answers.txt" answers)
    set(${new_cache_var} "${new_cache}" PARENT_SCOPE)
    set(${answers_var} "${answers}" PARENT_SCOPE)
  endfunction()

  configure_parent(parent "${strict_flags}" new_cache strict_answers)
  set(expected_cache
    IMGSTAMP_HAVE_COPY_FILE_RANGE IMGSTAMP_HAVE_FALLOCATE IMGSTAMP_HAVE_FICLONE
    IMGSTAMP_HAVE_FILESYSTEM_TYPES IMGSTAMP_HAVE_FILE_CAPABILITIES IMGSTAMP_HAVE_GETRANDOM
    IMGSTAMP_HAVE_INODE_FLAGS IMGSTAMP_HAVE_LINK_BY_DESCRIPTOR IMGSTAMP_HAVE_LOOP_DEVICES
    IMGSTAMP_HAVE_PATH_DESCRIPTORS IMGSTAMP_HAVE_SEEK_DATA IMGSTAMP_HAVE_STATX_MOUNT_ROOT
    IMGSTAMP_HAVE_SYNCFS IMGSTAMP_HAVE_UNNAMED_FILES IMGSTAMP_HAVE_XATTRS
    imgstamp_BINARY_DIR imgstamp_IS_TOP_LEVEL imgstamp_SOURCE_DIR)
  if(NOT new_cache STREQUAL "${expected_cache}")
    message(FATAL_ERROR "imgstamp added ${new_cache} to the project's cache")
  endif()
  file(STRINGS "${WORK_DIR}/parent/build/CPackConfig.cmake" cpack
       REGEX "^set\\(CPACK_PACKAGE_(VERSION|DESCRIPTION_SUMMARY) ")
  set(parent_cpack
    "set(CPACK_PACKAGE_DESCRIPTION_SUMMARY \"parent built using CMake\")"
    "set(CPACK_PACKAGE_VERSION \"0.1.1\")")
  if(NOT cpack STREQUAL "${parent_cpack}")
    message(FATAL_ERROR "the project's packages are described as ${cpack}")
  endif()
  # Once more over the same cache: nothing more is added, and nothing is changed.
  configure_parent(parent "${strict_flags}" new_cache strict_answers)
  if(NOT new_cache STREQUAL "")
    message(FATAL_ERROR "imgstamp added ${new_cache} to the project's cache, configured again")
  endif()
  configure_parent(parent_without_flags "" _ plain_answers)
  if(NOT strict_answers STREQUAL plain_answers)
    message(FATAL_ERROR "under ${strict_flags} the feature checks found ${strict_answers}, and "
                        "${plain_answers} under no flags")
  endif()
endif()

# The build's log names each image that the OUTPUT form stamps, as NAME. (Ninja shows no comment
# of a step after a link: what the TARGET form stamped in place shows in its bytes alone.)
function(expect_stamped log name made)
  string(FIND "${log}" "Stamping ${name}" at)
  if(made AND at EQUAL -1)
    message(FATAL_ERROR "the build did not stamp ${name}:\n${log}")
  elseif(NOT made AND NOT at EQUAL -1)
    message(FATAL_ERROR "the build stamped ${name} again:\n${log}")
  endif()
endfunction()

# FILE's stack address field (offset 176) and heap size field (offset 268) hold STACK and HEAP,
# given as the hexadecimal text of their 4 bytes.
function(expect_fields file stack heap)
  file(READ "${file}" stack_hex OFFSET 176 LIMIT 4 HEX)
  file(READ "${file}" heap_hex OFFSET 268 LIMIT 4 HEX)
  if(NOT stack_hex STREQUAL stack OR NOT heap_hex STREQUAL heap)
    message(FATAL_ERROR "${file} holds ${stack_hex} and ${heap_hex}, not ${stack} and ${heap}")
  endif()
endfunction()

# FILE is INPUT, at least 272 bytes, byte for byte but for the two fields, which hold STACK and
# HEAP.
function(expect_copy file input stack heap)
  file(READ "${input}" input_hex HEX)
  file(READ "${file}" file_hex HEX)
  string(SUBSTRING "${input_hex}" 0 352 before_stack)
  string(SUBSTRING "${input_hex}" 360 176 between)
  string(SUBSTRING "${input_hex}" 544 -1 after_heap)
  set(expected_hex "${before_stack}${stack}${between}${heap}${after_heap}")
  if(NOT file_hex STREQUAL expected_hex)
    # Where they part, rather than the whole of an image of many kilobytes.
    string(LENGTH "${file_hex}" length)
    set(offset 0)
    while(offset LESS length)
      string(SUBSTRING "${file_hex}" ${offset} 2 got)
      string(SUBSTRING "${expected_hex}" ${offset} 2 wanted)
      if(NOT got STREQUAL wanted)
        break()
      endif()
      math(EXPR offset "${offset} + 2")
    endwhile()
    math(EXPR byte "${offset} / 2")
    string(SUBSTRING "${file_hex}" ${offset} 16 got)
    string(SUBSTRING "${expected_hex}" ${offset} 16 wanted)
    message(FATAL_ERROR "${file} is not ${input} with the fields ${stack} and ${heap}: from "
                        "byte ${byte} on it holds ${got}..., not ${wanted}...")
  endif()
endfunction()

# Waits until the clock has passed FILE's time stamp by a second: a file written then is newer to
# every build tool, even on a filesystem that keeps whole seconds.
function(wait_past file)
  file(TIMESTAMP "${file}" stamped "%s" UTC)
  string(TIMESTAMP now "%s" UTC)
  while(NOT now GREATER stamped)
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.1)
    string(TIMESTAMP now "%s" UTC)
  endwhile()
endfunction()

set(input "${WORK_DIR}/input.img")
file(COPY_FILE "${source_dir}/examples/sample.img" "${input}")
set(build "${WORK_DIR}/build")
# The OUTPUT form's image, as tests/consumer/CMakeLists.txt names it.
set(image_name "images for Jo's board/stamped.img")
set(image "${build}/${image_name}")
run(_ ${CMAKE_COMMAND} -S "${source_dir}/tests/consumer" -B "${build}" ${consumer_options}
    "-DCONSUMER_INPUT=${input}")
file(READ "${build}/tool-path.txt" tool)
file(READ "${build}/firmware-path.txt" firmware)
# The board's link, its raw image, and the images stamped from it with its symbols.
file(READ "${build}/board-path.txt" board)
set(board_bin "${build}/board.bin")
set(board_image_name "images/board.img")
set(board_image "${build}/${board_image_name}")
set(board_in_place "${build}/board-in-place.bin")

# The package meant, and no other imgstamp on the machine.
if(DEFINED PREFIX)
  file(STRINGS "${build}/CMakeCache.txt" found_in REGEX "^imgstamp_DIR:")
  if(NOT found_in STREQUAL "imgstamp_DIR:PATH=${PREFIX}/lib/cmake/imgstamp")
    message(FATAL_ERROR "imgstamp was found elsewhere: ${found_in}")
  endif()
  string(FIND "${tool}" "${PREFIX}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "imgstamp::imgstamp is ${tool}, outside ${PREFIX}")
  endif()
endif()

# Two jobs, so that a stamp free to run before the program is built would fail.
run(log ${CMAKE_COMMAND} --build "${build}" --parallel 2)
expect_stamped("${log}" "${image_name}" TRUE)
expect_copy("${image}" "${input}" 801fff00 00100000)
# The symbols' values: _estack 0x801FFF00 and _Min_Heap_Size 0x100000 as the link defined them,
# and in place, _estack with the HEAP given, 8000.
expect_stamped("${log}" "${board_image_name}" TRUE)
expect_copy("${board_image}" "${board_bin}" 801fff00 00100000)
expect_copy("${board_in_place}" "${board_bin}" 801fff00 00008000)
# The raw image that the firmware's build writes, stamped in place: both fields set.
expect_fields("${build}/firmware.bin" 20007ff0 00008000)

# Nothing changed, nothing stamped.
run(log ${CMAKE_COMMAND} --build "${build}")
expect_stamped("${log}" "${image_name}" FALSE)
expect_stamped("${log}" "${board_image_name}" FALSE)

# A new input: the image made again from it, shorter than the first.
wait_past("${image}")
string(REPEAT "x" 300 new_input)
file(WRITE "${input}" "${new_input}")
run(log ${CMAKE_COMMAND} --build "${build}")
expect_stamped("${log}" "${image_name}" TRUE)
expect_copy("${image}" "${input}" 801fff00 00100000)

# A new program (this test's own copy of it): the images made again.
if(MODE STREQUAL "installed")
  wait_past("${image}")
  wait_past("${board_image}")
  file(TOUCH "${tool}")
  run(log ${CMAKE_COMMAND} --build "${build}")
  expect_stamped("${log}" "${image_name}" TRUE)
  expect_stamped("${log}" "${board_image_name}" TRUE)
endif()

# The link moves the stack: the board is linked again, and both of its images are stamped with
# the new address, nothing else changed.
wait_past("${board_image}")
run(_ ${CMAKE_COMMAND} -S "${source_dir}/tests/consumer" -B "${build}"
    -DCONSUMER_STACK_TOP=0x801FFE00)
run(log ${CMAKE_COMMAND} --build "${build}")
expect_stamped("${log}" "${image_name}" FALSE)
expect_stamped("${log}" "${board_image_name}" TRUE)
expect_copy("${board_image}" "${board_bin}" 801ffe00 00100000)
expect_copy("${board_in_place}" "${board_bin}" 801ffe00 00008000)

# Symbols that give no value fail the build, naming the symbol and the file, and stamp nothing.
# Each row: the target that stamps refused/NAME.img (tests/consumer/CMakeLists.txt), then what
# the build says. A 32-bit host's link cannot define the address too wide for 32 bits.
file(READ "${build}/elf-image-path.txt" elf_image)
set(rows
  "missing|STACK_SYMBOL board_no_such_symbol is not defined in ${board}"
  "weak_reference|HEAP_SYMBOL board_weak_reference is not defined in ${board}"
  "twice|STACK_SYMBOL board_twice is defined 2 times in ${board}"
  "empty_value|STACK for ${build}/refused/empty_value.img is empty in this configuration (its generator expression gives no value here): give STACK a value in every configuration")
file(READ "${build}/pointer-size.txt" pointer_size)
if(pointer_size EQUAL 8)
  list(APPEND rows
    "wide|HEAP_SYMBOL board_wide in ${board} is 0x100000000, which does not fit in 32 bits")
endif()
# The program's refusal, in English beside its own line; an ELF file, refused before it runs.
list(APPEND rows
  "folder|imgstamp did not stamp ${build}/refused/folder.img from ${board_bin} with 1 2 (status 1): the output file cannot be created: OUTPUT ${build}/refused/folder.img cannot be written: its folder does not let this user make a file, it is a folder, or the disk has no room for it. imgstamp said: 出力ファイルを作成できません"
  "elf|IMAGE ${elf_image} is an ELF file (it starts with 7F 45 4C 46), not a raw image: the fields are the raw image's, such as the one that objcopy -O binary makes of it. Give that image as IMAGE.")
foreach(row IN LISTS rows)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} name)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${row}" ${bar} -1 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" --target refused_${name}
    RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  string(REGEX REPLACE "[ \t\n]+" " " log "${log}")
  string(FIND "${log}" "imgstamp_stamp: ${expected}" at)
  if(status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "the build of refused_${name} did not fail with '${expected}':\n${log}")
  endif()
  if(NOT name STREQUAL "folder" AND EXISTS "${build}/refused/${name}.img")
    message(FATAL_ERROR "the build of refused_${name} failed, but made refused/${name}.img")
  endif()
endforeach()
# The ELF file was not stamped (the build tool may have removed the output of the failed step).
if(EXISTS "${elf_image}")
  file(READ "${elf_image}" elf_stack OFFSET 176 LIMIT 4 HEX)
  if(elf_stack STREQUAL "20007ff0")
    message(FATAL_ERROR "${elf_image} was stamped")
  endif()
endif()

# The project's install and packages are its own: imgstamp adds nothing to them.
run(_ ${CMAKE_COMMAND} --install "${build}" --prefix "${WORK_DIR}/consumer-install")
file(GLOB_RECURSE installed RELATIVE "${WORK_DIR}/consumer-install"
     "${WORK_DIR}/consumer-install/*")
if(NOT installed STREQUAL "share/consumer/stamped.img")
  message(FATAL_ERROR "the project's install holds ${installed}")
endif()
file(STRINGS "${build}/CPackConfig.cmake" cpack REGEX "^set\\(CPACK_(PACKAGE_NAME|GENERATOR) ")
if(NOT cpack STREQUAL "set(CPACK_GENERATOR \"TGZ\");set(CPACK_PACKAGE_NAME \"consumer\")")
  message(FATAL_ERROR "the project's CPack settings are now ${cpack}")
endif()

# And so are its tests.
run(tests_json ${CMAKE_CTEST_COMMAND} --test-dir "${build}" --show-only=json-v1)
string(JSON test_count LENGTH "${tests_json}" tests)
set(tests "")
if(test_count GREATER 0)
  math(EXPR last "${test_count} - 1")
  foreach(index RANGE ${last})
    string(JSON name GET "${tests_json}" tests ${index} name)
    list(APPEND tests "${name}")
  endforeach()
endif()
set(expected_tests consumer_runs_imgstamp consumer_checks_stamped consumer_checks_board
                   consumer_checks_wrongly)
if(NOT tests STREQUAL "${expected_tests}")
  message(FATAL_ERROR "the project's tests are ${tests}")
endif()
# imgstamp_check(): the images hold what was stamped, by value and by the link's symbols; a check
# with another value fails, and says what the image holds.
run(_ ${CMAKE_CTEST_COMMAND} --test-dir "${build}" -LE must-fail --output-on-failure)
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir "${build}" -L must-fail
                        --output-on-failure
  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
string(REGEX REPLACE "[ \t\n]+" " " log "${log}")
set(expected "imgstamp_check: ${board_image} does not hold 801FFE00 8000, or cannot be read (status 1). imgstamp said: imgstamp: ${board_image}: holds 801FFE00 00100000, not 801FFE00 00008000")
string(FIND "${log}" "${expected}" at)
if(status EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "the failing check did not fail with '${expected}':\n${log}")
endif()

# An unpacked download, as a cross build finds it: the README's example for a Cortex-M board
# (consumer/cross_test.cmake), whose toolchain file looks for packages in the target's tree.
if(MODE STREQUAL "unpacked")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROUTE=unpacked "-DPREFIX=${PREFIX}"
                          "-DVERSION=${VERSION}" "-DWORK_DIR=${WORK_DIR}/cross"
                          -P "${CMAKE_CURRENT_LIST_DIR}/consumer/cross_test.cmake"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the cross build with the package in ${PREFIX} failed")
  endif()
endif()
