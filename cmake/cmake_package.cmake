# The CMake package that every install carries, for the builds that call imgstamp:
# lib/cmake/imgstamp/ holds imgstampConfig.cmake, its version file, imgstamp_stamp.cmake and the
# scripts that its steps run, imgstamp_run.cmake and imgstamp_symbols.cmake, which it finds beside
# itself.
#
# lib/, not CMAKE_INSTALL_LIBDIR: the package describes a program, not a library, so one path
# (which find_package searches under every prefix) serves each system, and the .deb and the RPM
# hold the same files.
include(CMakePackageConfigHelpers)
set(imgstamp_config_dir lib/cmake/imgstamp)

# The program's place under the prefix, as packaging.cmake installs it in each layout.
if(IMGSTAMP_INSTALL_LAYOUT STREQUAL "unix")
  set(imgstamp_program ${CMAKE_INSTALL_BINDIR}/imgstamp${CMAKE_EXECUTABLE_SUFFIX})
else()
  set(imgstamp_program imgstamp${CMAKE_EXECUTABLE_SUFFIX})
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/imgstampConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake-package/imgstampConfig.cmake
  INSTALL_DESTINATION ${imgstamp_config_dir}
  PATH_VARS imgstamp_program)
# A request for 1.0 takes any 1.x, since a new major version may change what the program accepts.
# The program runs on the build machine whatever the pointer size of what the calling project
# compiles (often a 32-bit target): no check of it.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake-package/imgstampConfigVersion.cmake
  COMPATIBILITY SameMajorVersion
  ARCH_INDEPENDENT)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake-package/imgstampConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake-package/imgstampConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/imgstamp_stamp.cmake
  ${CMAKE_CURRENT_LIST_DIR}/imgstamp_run.cmake
  ${CMAKE_CURRENT_LIST_DIR}/imgstamp_symbols.cmake
  DESTINATION ${imgstamp_config_dir})
