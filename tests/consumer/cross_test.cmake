# A Cortex-M firmware build, cross-compiled with Debian's gcc-arm-none-eabi under
# arm-none-eabi.toolchain.cmake (beside this file), whose CMakeLists.txt is the README's CMake
# example as a reader pastes it, with imgstamp brought in one way or another. Run as a script:
#
#   cmake -DROUTE=... -DVERSION=... -DWORK_DIR=... [-DGENERATOR=...] [-DMAKE_PROGRAM=...]
#         [-DIMGSTAMP_BINARY_DIR=...] [-DPREFIX=...] [-DCONFIGS=Debug,Release] [-DSYSROOT=...]
#         -P cross_test.cmake
#
#   ROUTE=prefix            imgstamp installed from IMGSTAMP_BINARY_DIR into a prefix of its own,
#                           found through CMAKE_PREFIX_PATH
#   ROUTE=usr               the same install seen as /usr, in a mount namespace of the test's own
#                           (an overlay over /usr: root only), found with no hint at all
#   ROUTE=unpacked          the package in PREFIX: an unpacked tarball, or a .deb's usr/ folder
#   ROUTE=subproject        the README's add_subdirectory(third_party/imgstamp) of this source tree
#   ROUTE=fetchcontent      the README's FetchContent of the source archive that this source tree
#                           makes (cmake/source_archive.cmake), with no installed imgstamp tried
#   ROUTE=no_host_compiler  add_subdirectory() with no C++ compiler of the build machine on the
#                           PATH: the configure stops, saying what to do
#
# The toolchain's emulator refuses to run anything, so every stamp and every test that started
# imgstamp through it would fail. CONFIGS (comma-separated), for a multi-configuration GENERATOR,
# are the configurations built, each of which must get its own image of its own firmware; a
# single-configuration build is a Release one. SYSROOT, where given, is the toolchain's
# CMAKE_SYSROOT as well. WORK_DIR is emptied first. Where gcc-arm-none-eabi is missing the test
# says "Skipped for the machine", or fails under IMGSTAMP_NO_SKIP (as in CI).
cmake_minimum_required(VERSION 3.25)
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
include("${CMAKE_CURRENT_LIST_DIR}/readme_blocks.cmake")
foreach(required ROUTE VERSION WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# Stops where the machine lacks WHAT, or says so where skips are allowed (the caller returns).
function(skip_for_machine what)
  if(DEFINED ENV{IMGSTAMP_NO_SKIP})
    message(FATAL_ERROR "cannot run here: ${what}")
  endif()
  message("Skipped for the machine: ${what}")
endfunction()
find_program(arm_gcc arm-none-eabi-gcc NO_CACHE)
if(NOT arm_gcc OR NOT EXISTS /usr/lib/arm-none-eabi/include/stdint.h)
  skip_for_machine("no arm-none-eabi-gcc and newlib (apt-get install gcc-arm-none-eabi libnewlib-arm-none-eabi)")
  return()
endif()

if(GENERATOR MATCHES "^Ninja" OR ROUTE STREQUAL "no_host_compiler")
  find_program(ninja ninja NO_CACHE)
  if(NOT ninja)
    skip_for_machine("no ninja (apt-get install ninja-build)")
    return()
  endif()
endif()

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

# The board's project: its sources, and the README's example as its CMakeLists.txt, where the
# route may put another snippet of the README in place of the find_package() line. Below it, what
# the test adds: each configuration's firmware names it in its image, and the build says which
# program imgstamp::imgstamp is.
set(board "${WORK_DIR}/board")
file(COPY "${CMAKE_CURRENT_LIST_DIR}/board/" DESTINATION "${board}")
readme_block("${source_dir}/README.md" cmake "^cmake_minimum_required" example)
set(find_line "find_package(imgstamp 1.2 CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH)\n")
string(FIND "${example}" "${find_line}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the README's example has no line ${find_line}")
endif()
set(configure_options "")
set(archive_name "imgstamp-${VERSION}.tar.gz")
if(ROUTE STREQUAL "subproject" OR ROUTE STREQUAL "no_host_compiler")
  # As the README words it: the source tree unpacked as third_party/imgstamp.
  file(MAKE_DIRECTORY "${board}/third_party")
  file(CREATE_LINK "${source_dir}" "${board}/third_party/imgstamp" SYMBOLIC)
  string(REPLACE "${find_line}" "add_subdirectory(third_party/imgstamp)\n" example "${example}")
elseif(ROUTE STREQUAL "fetchcontent")
  readme_block("${source_dir}/README.md" cmake "^include\\(FetchContent\\)" fetch)
  string(FIND "${fetch}" "/third_party/${archive_name}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the README's FetchContent names no third_party/${archive_name}:\n${fetch}")
  endif()
  if(NOT EXISTS "${source_dir}/.git")
    skip_for_machine("${source_dir} is not a git checkout, which the source archive is made from")
    return()
  endif()
  run(_ ${CMAKE_COMMAND} "-DSOURCE_DIR=${source_dir}" "-DVERSION=${VERSION}"
      "-DOUTPUT_DIR=${board}/third_party" -P "${source_dir}/cmake/source_archive.cmake")
  string(REPLACE "${find_line}" "${fetch}" example "${example}")
  # The archive, never an imgstamp installed on the machine: the snippet's find_package() looks
  # first, as written, and finds nothing where the machine's packages lie.
  list(APPEND configure_options "-DCMAKE_IGNORE_PREFIX_PATH=/usr;/usr/local;/opt;/")
elseif(ROUTE STREQUAL "prefix")
  set(PREFIX "${WORK_DIR}/prefix")
  run(_ ${CMAKE_COMMAND} --install "${IMGSTAMP_BINARY_DIR}" --prefix "${PREFIX}")
  list(APPEND configure_options "-DCMAKE_PREFIX_PATH=${PREFIX}")
elseif(ROUTE STREQUAL "unpacked")
  list(APPEND configure_options "-DCMAKE_PREFIX_PATH=${PREFIX}")
elseif(ROUTE STREQUAL "usr")
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_program(unshare unshare NO_CACHE)
  if(NOT uid STREQUAL "0" OR NOT unshare)
    skip_for_machine("root and unshare are needed to show the install as /usr")
    return()
  endif()
  set(root "${WORK_DIR}/root")
  run(_ ${CMAKE_COMMAND} --install "${IMGSTAMP_BINARY_DIR}" --prefix "${root}/usr")
  # Each command in a mount namespace of its own, where /usr is the install over the machine's
  # /usr, read-only: nothing of it outlives the command, whatever ends it.
  set(in_namespace "${unshare}" --mount --propagation private /bin/sh -c
      "mount -t overlay imgstamp-usr -o lowerdir=${root}/usr:/usr /usr && exec \"$@\"" sh)
  run(_ ${in_namespace} test -x /usr/bin/imgstamp)
else()
  message(FATAL_ERROR "ROUTE is prefix, usr, unpacked, subproject, fetchcontent or no_host_compiler")
endif()
if(NOT ROUTE STREQUAL "usr")
  set(in_namespace "")
endif()
file(WRITE "${board}/CMakeLists.txt" "${example}
# Added by the test: each configuration's firmware names it in its image; the program's path and
# the version that the project was given; an image of each configuration in a folder named by
# the configuration, a relative OUTPUT that starts with a generator expression.
target_compile_definitions(firmware PRIVATE \"BOARD_CONFIG=\\\"$<CONFIG>\\\"\")
file(GENERATE OUTPUT imgstamp-path-$<CONFIG>.txt CONTENT \"$<TARGET_FILE:imgstamp::imgstamp>\")
file(WRITE \"\${CMAKE_BINARY_DIR}/imgstamp-version.txt\" \"\${imgstamp_VERSION}\")
imgstamp_stamp(OUTPUT $<CONFIG>/again.img INPUT firmware-$<CONFIG>.bin STACK 1 HEAP 2)
add_custom_target(again ALL DEPENDS $<CONFIG>/again.img)
")
if(ROUTE STREQUAL "fetchcontent")
  # A later find_package() of the build is sent to the fetched tree, and answers as an installed
  # imgstamp does: its version, and no to a version it does not meet.
  file(APPEND "${board}/CMakeLists.txt" "
find_package(imgstamp 1.2 CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH)
file(WRITE \"\${CMAKE_BINARY_DIR}/imgstamp-version-again.txt\" \"\${imgstamp_VERSION}\")
find_package(imgstamp 2.0 CONFIG QUIET NO_CMAKE_FIND_ROOT_PATH)
file(WRITE \"\${CMAKE_BINARY_DIR}/imgstamp-2.0-found.txt\" \"\${imgstamp_FOUND}\")
")
endif()

set(build "${WORK_DIR}/build")
list(APPEND configure_options --toolchain "${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.toolchain.cmake")
if(GENERATOR)
  list(APPEND configure_options -G "${GENERATOR}")
endif()
if(MAKE_PROGRAM)
  list(APPEND configure_options "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
if(SYSROOT)
  list(APPEND configure_options "-DBOARD_SYSROOT=${SYSROOT}")
endif()
string(REPLACE "," ";" CONFIGS "${CONFIGS}")
if(CONFIGS)
  # From a file of initial cache entries: a list in an argument would be split on its way.
  file(WRITE "${WORK_DIR}/configurations.cmake"
       "set(CMAKE_CONFIGURATION_TYPES \"${CONFIGS}\" CACHE STRING \"\")\n")
  list(APPEND configure_options -C "${WORK_DIR}/configurations.cmake")
  set(configs ${CONFIGS})
else()
  list(APPEND configure_options -DCMAKE_BUILD_TYPE=Release)
  set(configs Release)
endif()

if(ROUTE STREQUAL "no_host_compiler")
  # The PATH holds the target's toolchain, cmake and ninja, and no compiler of the build machine.
  set(bin "${WORK_DIR}/bin")
  file(MAKE_DIRECTORY "${bin}")
  file(GLOB arm_tools /usr/bin/arm-none-eabi-*)
  foreach(tool IN LISTS arm_tools CMAKE_COMMAND ninja)
    get_filename_component(name "${tool}" NAME)
    file(CREATE_LINK "${tool}" "${bin}/${name}" SYMBOLIC)
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PATH=${bin}" --unset=CXX
                          "${CMAKE_COMMAND}" -S "${board}" -B "${build}" -G Ninja
                          "-DCMAKE_MAKE_PROGRAM=${bin}/ninja" -DCMAKE_BUILD_TYPE=Release
                          --toolchain "${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.toolchain.cmake"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\n]+" " " output "${output}")
  set(expected "imgstamp: this is a cross build, and imgstamp runs on the build machine, so it is built for that machine, and no C++ compiler for it was found (c++, g++, clang++ or cl on the PATH). Install one (on Debian: apt-get install g++), or pass -DIMGSTAMP_HOST_CXX_COMPILER=<path of the build machine's C++ compiler>, or install imgstamp and use find_package(imgstamp ... NO_CMAKE_FIND_ROOT_PATH) instead.")
  string(FIND "${output}" "${expected}" at)
  if(status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "the configure without a host compiler did not stop with '${expected}':\n"
                        "${output}")
  endif()
  # Stopped before anything of imgstamp was compiled, by either compiler.
  if(EXISTS "${build}/third_party/imgstamp/host")
    message(FATAL_ERROR "the configure without a host compiler configured imgstamp's host build")
  endif()
  return()
endif()

run(log ${in_namespace} ${CMAKE_COMMAND} -S "${board}" -B "${build}" ${configure_options})
# The package meant, and no other imgstamp on the machine; or the program built here for the
# build machine, by its own compiler.
file(READ "${build}/imgstamp-version.txt" found_version)
if(NOT found_version STREQUAL VERSION)
  message(FATAL_ERROR "imgstamp_VERSION is '${found_version}', not ${VERSION}")
endif()
if(ROUTE STREQUAL "fetchcontent")
  file(READ "${build}/imgstamp-version-again.txt" found_version)
  file(READ "${build}/imgstamp-2.0-found.txt" found_2)
  if(NOT found_version STREQUAL VERSION OR found_2)
    message(FATAL_ERROR "a later find_package(imgstamp 1.2) gave imgstamp_VERSION "
                        "'${found_version}', not ${VERSION}; find_package(imgstamp 2.0) found "
                        "'${found_2}'")
  endif()
endif()
file(STRINGS "${build}/CMakeCache.txt" found_in REGEX "^imgstamp_DIR:")
list(GET configs 0 first_config)
file(READ "${build}/imgstamp-path-${first_config}.txt" tool)
if(ROUTE STREQUAL "usr")
  set(expected_dir /usr/lib/cmake/imgstamp)
  set(expected_tool /usr/bin/imgstamp)
elseif(DEFINED PREFIX)
  set(expected_dir "${PREFIX}/lib/cmake/imgstamp")
  string(FIND "${tool}" "${PREFIX}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "imgstamp::imgstamp is ${tool}, outside ${PREFIX}")
  endif()
  set(expected_tool "${tool}")
else()
  set(expected_dir "")
  if(ROUTE STREQUAL "subproject")
    set(expected_tool "${build}/third_party/imgstamp/host/bin/imgstamp")
  else()
    set(expected_tool "${build}/_deps/imgstamp-build/host/bin/imgstamp")
  endif()
endif()
if(expected_dir AND NOT found_in STREQUAL "imgstamp_DIR:PATH=${expected_dir}")
  message(FATAL_ERROR "imgstamp was found elsewhere: ${found_in}, not ${expected_dir}")
endif()
if(NOT tool STREQUAL expected_tool)
  message(FATAL_ERROR "imgstamp::imgstamp is ${tool}, not ${expected_tool}")
endif()
if(NOT expected_dir)
  # The target's compiler compiled nothing of imgstamp: its build is the host build's alone.
  file(GLOB_RECURSE objects "${build}/*.o" "${build}/*.obj")
  list(FILTER objects INCLUDE REGEX "imgstamp")
  list(FILTER objects EXCLUDE REGEX "/host/")
  if(objects)
    message(FATAL_ERROR "the target's build compiled ${objects}")
  endif()
  string(FIND "${log}" "imgstamp: built for the build machine with " at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the configure did not say that it builds imgstamp for the build machine:\n"
                        "${log}")
  endif()
endif()

# FILE is INPUT, at least 272 bytes, byte for byte but for the two fields, which hold STACK and
# HEAP.
function(expect_copy file input stack heap)
  file(READ "${input}" input_hex HEX)
  file(READ "${file}" file_hex HEX)
  string(SUBSTRING "${input_hex}" 0 352 before_stack)
  string(SUBSTRING "${input_hex}" 360 176 between)
  string(SUBSTRING "${input_hex}" 544 -1 after_heap)
  if(NOT file_hex STREQUAL "${before_stack}${stack}${between}${heap}${after_heap}")
    message(FATAL_ERROR "${file} is not ${input} with the fields ${stack} and ${heap}")
  endif()
endfunction()

# Builds every configuration (two jobs, so that a stamp free to run before the program is built
# would fail), checks that each one's image is its own firmware's, stamped with what board.ld
# defines, STACK and HEAP, and runs the project's tests, the release gate among them.
function(build_and_check stack heap)
  foreach(config IN LISTS configs)
    run(_ ${in_namespace} ${CMAKE_COMMAND} --build "${build}" --config ${config} --parallel 2)
  endforeach()
  foreach(config IN LISTS configs)
    set(image "${build}/images/firmware-${config}.img")
    set(raw "${build}/firmware-${config}.bin")
    expect_copy("${image}" "${raw}" ${stack} ${heap})
    expect_copy("${build}/${config}/again.img" "${raw}" 00000001 00000002)
    file(STRINGS "${image}" names REGEX "board configuration ")
    if(NOT names STREQUAL "board configuration ${config}")
      message(FATAL_ERROR "${image}, ${config}'s image, holds '${names}'")
    endif()
    run(tests ${in_namespace} ${CMAKE_CTEST_COMMAND} --test-dir "${build}" -C ${config}
              --output-on-failure --no-tests=error)
  endforeach()
endfunction()
# _estack is the top of the board's 64 KiB of RAM, _Min_Heap_Size 0x200.
build_and_check(20010000 00000200)

# The linker script moves the stack: the firmware is linked again, and every image stamped again.
file(READ "${board}/board.ld" script)
string(REPLACE "_estack = ORIGIN(RAM) + LENGTH(RAM);" "_estack = ORIGIN(RAM) + LENGTH(RAM) - 0x100;"
       moved "${script}")
if(moved STREQUAL script)
  message(FATAL_ERROR "board.ld defines _estack otherwise")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
file(WRITE "${board}/board.ld" "${moved}")
build_and_check(2000ff00 00000200)

if(ROUTE STREQUAL "subproject")
  # Configured again with another compiler of the build machine, the program's build starts again
  # with its own settings, and the program that the steps run is the one that compiler built.
  find_program(other_cxx NAMES clang++ g++ NO_CACHE)
  set(host "${build}/third_party/imgstamp/host")
  file(TIMESTAMP "${host}/bin/imgstamp" built_before "%s")
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
  run(_ ${CMAKE_COMMAND} -S "${board}" -B "${build}" "-DIMGSTAMP_HOST_CXX_COMPILER=${other_cxx}")
  file(STRINGS "${host}/CMakeCache.txt" settings
       REGEX "^(CMAKE_CXX_COMPILER|CMAKE_BUILD_TYPE|IMGSTAMP_PROGRAM_ONLY):")
  list(SORT settings)
  string(REGEX REPLACE ":[A-Z]+=" "=" settings "${settings}")
  if(NOT settings STREQUAL "CMAKE_BUILD_TYPE=Release;CMAKE_CXX_COMPILER=${other_cxx};IMGSTAMP_PROGRAM_ONLY=ON")
    message(FATAL_ERROR "the program's build, configured again with ${other_cxx}, holds: ${settings}")
  endif()
  build_and_check(2000ff00 00000200)
  file(TIMESTAMP "${host}/bin/imgstamp" built_after "%s")
  if(NOT built_after GREATER built_before)
    message(FATAL_ERROR "${host}/bin/imgstamp was not built again with ${other_cxx}")
  endif()
endif()
