# Builds tests/consumer, a project that calls imgstamp from its build, and checks what the build
# made. Run as a script: cmake -DMODE=... -DVERSION=... -DWORK_DIR=... -P cmake_package_test.cmake
#
#   MODE=installed     installs the build in IMGSTAMP_BINARY_DIR, moves the installed tree, and
#                      finds it where it was moved to with find_package()
#   MODE=unpacked      finds the package in PREFIX: an unpacked archive, or a package's usr/ folder
#   MODE=subproject    adds this source tree with add_subdirectory()
#   MODE=fetchcontent  adds this source tree with FetchContent
#   MODE=arguments     calls imgstamp_stamp() wrongly, once for each row of a table
#
# VERSION is the version that imgstamp's project() sets. GENERATOR, MAKE_PROGRAM and CXX_COMPILER,
# when given, are the consumer's. WORK_DIR is emptied first.
cmake_minimum_required(VERSION 3.25)
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
foreach(required MODE VERSION WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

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
  # "imgstamp_stamp: " and EXPECTED.
  function(expect_refusal name setup call expected)
    configure_code(${name}
      "${setup}\ninclude(\"${source_dir}/cmake/imgstamp_stamp.cmake\")\nimgstamp_stamp(${call})"
      configured output)
    string(FIND "${output}" "imgstamp_stamp: ${expected}" at)
    if(configured OR at EQUAL -1)
      message(FATAL_ERROR
        "imgstamp_stamp(${call}) did not stop with 'imgstamp_stamp: ${expected}':\n${output}")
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
    "TARGET nosuch is not a target|TARGET nosuch IMAGE out.img STACK 1 HEAP 2")
  set(row_number 0)
  foreach(row IN LISTS rows)
    math(EXPR row_number "${row_number} + 1")
    string(FIND "${row}" "|" bar)
    string(SUBSTRING "${row}" 0 ${bar} expected)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${row}" ${bar} -1 call)
    expect_refusal(call_${row_number}
      "add_executable(imgstamp::imgstamp IMPORTED)\nadd_custom_target(t)" "${call}" "${expected}")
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
if(GENERATOR)
  list(APPEND consumer_options -G "${GENERATOR}")
endif()
if(MAKE_PROGRAM)
  list(APPEND consumer_options "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
if(CXX_COMPILER)
  list(APPEND consumer_options "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()

# The build's log names each image that the OUTPUT form stamps.
function(expect_stamped log made)
  string(FIND "${log}" "Stamping ${image_name}" at)
  if(made AND at EQUAL -1)
    message(FATAL_ERROR "the build did not stamp ${image_name}:\n${log}")
  elseif(NOT made AND NOT at EQUAL -1)
    message(FATAL_ERROR "the build stamped ${image_name} again:\n${log}")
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
  if(NOT file_hex STREQUAL "${before_stack}${stack}${between}${heap}${after_heap}")
    message(FATAL_ERROR
      "${file} is not ${input} with the fields ${stack} and ${heap}:\n${file_hex}")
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
expect_stamped("${log}" TRUE)
expect_copy("${image}" "${input}" 801fff00 00100000)
# The link's output, stamped in place: its ELF header kept, and both fields set.
file(READ "${firmware}" magic LIMIT 4 HEX)
if(NOT magic STREQUAL "7f454c46")
  message(FATAL_ERROR "${firmware} starts with ${magic}, not with an ELF header")
endif()
expect_fields("${firmware}" 20007ff0 00008000)

# Nothing changed, nothing stamped.
run(log ${CMAKE_COMMAND} --build "${build}")
expect_stamped("${log}" FALSE)

# A new input: the image made again from it, shorter than the first.
wait_past("${image}")
string(REPEAT "x" 300 new_input)
file(WRITE "${input}" "${new_input}")
run(log ${CMAKE_COMMAND} --build "${build}")
expect_stamped("${log}" TRUE)
expect_copy("${image}" "${input}" 801fff00 00100000)

# A new program (this test's own copy of it): the image made again.
if(MODE STREQUAL "installed")
  wait_past("${image}")
  file(TOUCH "${tool}")
  run(log ${CMAKE_COMMAND} --build "${build}")
  expect_stamped("${log}" TRUE)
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
if(NOT tests STREQUAL "consumer_runs_imgstamp")
  message(FATAL_ERROR "the project's tests are ${tests}")
endif()
