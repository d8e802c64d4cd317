# imgstamp as a subproject of a cross build (add_subdirectory, FetchContent): the program runs on
# the build machine, so it is built for that machine, by that machine's compiler, in a build of
# its own. This source tree is configured there at configure time, under
# <binary dir>/host, as a project of the build machine (IMGSTAMP_PROGRAM_ONLY: the program alone),
# and built by the target imgstamp_host before any step that runs it. imgstamp::imgstamp is that
# program, imported, with no emulator: the target's compiler compiles nothing of imgstamp.
#
# The compiler is IMGSTAMP_HOST_CXX_COMPILER where the calling build sets it (-D on its command
# line), else the first of c++, g++, clang++ and cl on the PATH. Where there is none, or it cannot
# build the program, the configure stops, saying what to do.

set(imgstamp_host_dir "${PROJECT_BINARY_DIR}/host")

if(IMGSTAMP_HOST_CXX_COMPILER)
  set(imgstamp_host_cxx "${IMGSTAMP_HOST_CXX_COMPILER}")
else()
  # On the PATH alone: the toolchain file's search paths are the target's (/bin under a Generic
  # system, re-rooted or not).
  find_program(imgstamp_host_cxx NAMES c++ g++ clang++ cl NO_CACHE NO_PACKAGE_ROOT_PATH
               NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT imgstamp_host_cxx)
    message(FATAL_ERROR
      "imgstamp: this is a cross build, and imgstamp runs on the build machine, so it is built "
      "for that machine, and no C++ compiler for it was found (c++, g++, clang++ or cl on the "
      "PATH). Install one (on Debian: apt-get install g++), or pass "
      "-DIMGSTAMP_HOST_CXX_COMPILER=<path of the build machine's C++ compiler>, or install "
      "imgstamp and use find_package(imgstamp ... NO_CMAKE_FIND_ROOT_PATH) instead.")
  endif()
endif()

# The compiler by its whole path, as that build's cache keeps it.
if(NOT IS_ABSOLUTE "${imgstamp_host_cxx}")
  find_program(imgstamp_host_cxx_path NAMES "${imgstamp_host_cxx}" NO_CACHE NO_PACKAGE_ROOT_PATH
               NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(imgstamp_host_cxx_path)
    set(imgstamp_host_cxx "${imgstamp_host_cxx_path}")
  endif()
endif()
# That build made with another compiler (another IMGSTAMP_HOST_CXX_COMPILER, another c++ first on
# the PATH) starts again from nothing: CMake would otherwise empty its cache itself, settings
# included, and build a program of its defaults somewhere else.
set(imgstamp_host_cache "${imgstamp_host_dir}/CMakeCache.txt")
if(EXISTS "${imgstamp_host_cache}")
  file(STRINGS "${imgstamp_host_cache}" imgstamp_host_cached REGEX "^CMAKE_CXX_COMPILER:[A-Z]*=")
  string(REGEX REPLACE "^[^=]*=" "" imgstamp_host_cached "${imgstamp_host_cached}")
  if(NOT imgstamp_host_cached STREQUAL imgstamp_host_cxx)
    file(REMOVE_RECURSE "${imgstamp_host_dir}")
  endif()
endif()

# The program lands in one folder whatever the generator: a multi-configuration generator adds no
# folder of its own to a per-configuration output folder.
set(imgstamp_host_suffix "")
if(CMAKE_HOST_WIN32)
  set(imgstamp_host_suffix ".exe")
endif()
set(imgstamp_host_program "${imgstamp_host_dir}/bin/imgstamp${imgstamp_host_suffix}")
set(imgstamp_host_configure
  "${CMAKE_COMMAND}" -S "${PROJECT_SOURCE_DIR}" -B "${imgstamp_host_dir}" -G "${CMAKE_GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${imgstamp_host_cxx}" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS="
  "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY_RELEASE=${imgstamp_host_dir}/bin"
  -DIMGSTAMP_PROGRAM_ONLY=ON -DBUILD_TESTING=OFF)
if(CMAKE_MAKE_PROGRAM)
  list(APPEND imgstamp_host_configure "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}")
endif()
# Nothing of the target's reaches that build: the environment's compiler, flags and toolchain
# file, which the calling build may be using, are the target's.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env --unset=CXX --unset=CXXFLAGS --unset=LDFLAGS
          --unset=CPPFLAGS --unset=CMAKE_TOOLCHAIN_FILE --unset=CMAKE_BUILD_TYPE
          --unset=CMAKE_CONFIGURATION_TYPES ${imgstamp_host_configure}
  RESULT_VARIABLE imgstamp_host_status
  OUTPUT_VARIABLE imgstamp_host_log ERROR_VARIABLE imgstamp_host_log)
if(NOT imgstamp_host_status EQUAL 0)
  message(FATAL_ERROR
    "imgstamp: this is a cross build, and imgstamp runs on the build machine, so it is built for "
    "that machine with ${imgstamp_host_cxx}, which could not configure it (${imgstamp_host_status}). "
    "Pass -DIMGSTAMP_HOST_CXX_COMPILER=<path of the build machine's C++ compiler>, or install "
    "imgstamp and use find_package(imgstamp ... NO_CMAKE_FIND_ROOT_PATH) instead. Its "
    "configure, in ${imgstamp_host_dir}, said:\n${imgstamp_host_log}")
endif()
message(STATUS "imgstamp: built for the build machine with ${imgstamp_host_cxx}, in "
               "${imgstamp_host_dir}")

# A GNU make that runs make passes its job slots on through $(MAKE); NMake and the others take no
# -C.
if(CMAKE_GENERATOR MATCHES "^(Unix|MinGW|MSYS) Makefiles$")
  set(imgstamp_host_build "$(MAKE)" -C "${imgstamp_host_dir}" imgstamp)
else()
  set(imgstamp_host_build "${CMAKE_COMMAND}" --build "${imgstamp_host_dir}" --config Release
                          --target imgstamp)
endif()
add_custom_target(imgstamp_host
  COMMAND ${imgstamp_host_build}
  BYPRODUCTS "${imgstamp_host_program}"
  COMMENT "Building imgstamp for the build machine"
  VERBATIM)

add_executable(imgstamp::imgstamp IMPORTED GLOBAL)
set_target_properties(imgstamp::imgstamp PROPERTIES
  IMPORTED_LOCATION "${imgstamp_host_program}"
  CROSSCOMPILING_EMULATOR "")
add_dependencies(imgstamp::imgstamp imgstamp_host)

include(${CMAKE_CURRENT_LIST_DIR}/imgstamp_stamp.cmake)
