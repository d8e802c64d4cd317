# What an install puts where, and the four downloads that CPack makes of it: the Debian package and
# the RPM (from the release build), the Linux tarball (from the portable build) and the Windows zip
# (from the windows build).

# Whoever publishes the packages sets these. The default contact is on a domain reserved for
# examples, so that no package ever names an address that someone may own.
set(IMGSTAMP_MAINTAINER "imgstamp developers <imgstamp@example.org>"
    CACHE STRING "The packages' maintainer, as \"Name <address>\"")
set(IMGSTAMP_HOMEPAGE "" CACHE STRING "The project's home page, for the packages' metadata")

# unix: bin/, share/man/ and share/doc/ under a prefix, as a system package wants them. flat: one
# folder holding the program, its manual, LICENSE and README.md, for the downloadable archives.
if(WIN32)
  set(default_layout flat)
else()
  set(default_layout unix)
endif()
set(IMGSTAMP_INSTALL_LAYOUT ${default_layout} CACHE STRING "Install layout: unix or flat")
set_property(CACHE IMGSTAMP_INSTALL_LAYOUT PROPERTY STRINGS unix flat)

# The manual page as installed: its header names the version, which project() sets.
file(READ ${PROJECT_SOURCE_DIR}/docs/imgstamp.1 manual)
string(REGEX REPLACE "^(\\.TH IMGSTAMP 1 [^ ]+) imgstamp " "\\1 \"imgstamp ${PROJECT_VERSION}\" "
       versioned_manual "${manual}")
if(versioned_manual STREQUAL manual)
  message(FATAL_ERROR "docs/imgstamp.1 does not start with .TH IMGSTAMP 1 DATE imgstamp")
endif()
set(imgstamp_manual ${PROJECT_BINARY_DIR}/manual/imgstamp.1)
file(WRITE ${imgstamp_manual}.new "${versioned_manual}")
file(COPY_FILE ${imgstamp_manual}.new ${imgstamp_manual} ONLY_IF_DIFFERENT)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/docs/imgstamp.1)

if(IMGSTAMP_INSTALL_LAYOUT STREQUAL "unix")
  include(${CMAKE_CURRENT_LIST_DIR}/package_docs.cmake)
  install(TARGETS imgstamp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${imgstamp_manual_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${imgstamp_copyright} ${imgstamp_changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
elseif(IMGSTAMP_INSTALL_LAYOUT STREQUAL "flat")
  install(TARGETS imgstamp RUNTIME DESTINATION .)
  install(FILES LICENSE README.md DESTINATION .)
  find_program(IMGSTAMP_GROFF groff)
  if(WIN32 AND IMGSTAMP_GROFF)
    # Windows has no man: the manual as plain UTF-8 text.
    set(manual_txt ${PROJECT_BINARY_DIR}/imgstamp.txt)
    add_custom_command(OUTPUT ${manual_txt}
      COMMAND ${CMAKE_COMMAND} -DGROFF=${IMGSTAMP_GROFF}
              -DINPUT=${imgstamp_manual} -DOUTPUT=${manual_txt}
              -P ${CMAKE_CURRENT_LIST_DIR}/render_manual.cmake
      DEPENDS ${imgstamp_manual} ${CMAKE_CURRENT_LIST_DIR}/render_manual.cmake
      COMMENT "Rendering the manual page as text" VERBATIM)
    add_custom_target(imgstamp_manual ALL DEPENDS ${manual_txt})
    install(FILES ${manual_txt} DESTINATION .)
  else()
    if(WIN32)
      message(STATUS "No groff: the manual goes into the install as imgstamp.1, not as text")
    endif()
    install(FILES ${imgstamp_manual} DESTINATION .)
  endif()
else()
  message(FATAL_ERROR "IMGSTAMP_INSTALL_LAYOUT is unix or flat, not '${IMGSTAMP_INSTALL_LAYOUT}'")
endif()

set(CPACK_PACKAGE_NAME imgstamp)
set(CPACK_PACKAGE_VENDOR "the imgstamp developers")
set(CPACK_PACKAGE_CONTACT "${IMGSTAMP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The extended description, in lines that fit the checkers' 79 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "imgstamp copies a binary image byte for byte and writes two 32-bit values,"
  "given on its command line as hexadecimal text, into two fixed 4-byte fields"
  "of the image's header, most significant byte first: the stack address at"
  "offset 176 and the heap size at offset 268. Nothing else in the image is"
  "interpreted or changed."
  ""
  "It is meant to be called from Makefiles and build scripts, which rely on its"
  "exit status and on its exact messages (Japanese, in Shift_JIS).")
if(IMGSTAMP_HOMEPAGE)
  set(CPACK_PACKAGE_HOMEPAGE_URL "${IMGSTAMP_HOMEPAGE}")
endif()
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(IMGSTAMP_INSTALL_LAYOUT STREQUAL "unix")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
# Into the build folder, wherever cpack is run from.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})

# imgstamp_1.0.0_amd64.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# imgstamp-1.0.0-1.x86_64.rpm
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Development/Tools")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${IMGSTAMP_MAINTAINER}")
if(IMGSTAMP_INSTALL_LAYOUT STREQUAL "unix")
  set(CPACK_RPM_CHANGELOG_FILE ${imgstamp_rpm_changelog})
endif()
# The filesystem package owns these.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1)

# A cross build's packages: imgstamp_VERSION_arm64.deb and imgstamp-VERSION-1.aarch64.rpm, say. A
# native build asks dpkg and uname; these name the target instead. dpkg-shlibdeps cannot see the
# target's libraries, so the dependency on the C library comes from the program's own symbol
# versions (cpack_staging.cmake), and rpmbuild strips and reads the program with the target's
# tools. Any other cross target (macOS; x86-64 Linux, whose packages come from the native build) is
# built and installed, and packages nothing: there is no package target.
set(imgstamp_packages_nothing FALSE)
if(CMAKE_CROSSCOMPILING AND NOT WIN32 AND IMGSTAMP_INSTALL_LAYOUT STREQUAL "unix")
  set(debian_architecture_aarch64 arm64)
  set(debian_architecture_armv7l armhf)
  set(debian_architecture_s390x s390x)
  set(debian_architecture_i686 i386)
  set(rpm_architecture_armv7l armv7hl)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR
     NOT DEFINED debian_architecture_${CMAKE_SYSTEM_PROCESSOR})
    set(imgstamp_packages_nothing TRUE)
  endif()
endif()
if(imgstamp_packages_nothing)
  message(STATUS "No Debian package or RPM for ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}: "
                 "this build packages nothing")
elseif(CMAKE_CROSSCOMPILING AND NOT WIN32 AND IMGSTAMP_INSTALL_LAYOUT STREQUAL "unix")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture_${CMAKE_SYSTEM_PROCESSOR}})
  if(DEFINED rpm_architecture_${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${rpm_architecture_${CMAKE_SYSTEM_PROCESSOR}})
  else()
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_IMGSTAMP_CROSS_OBJDUMP ${CMAKE_OBJDUMP})
  set(CPACK_IMGSTAMP_PROGRAM ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/imgstamp)
  string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "
%define __strip ${CMAKE_STRIP}
%define __objdump ${CMAKE_OBJDUMP}")
endif()

# imgstamp-1.0.0-linux-x86_64.tar.gz and imgstamp-1.0.0-win64.zip, each holding one folder of that
# name.
if(WIN32)
  set(CPACK_SYSTEM_NAME win64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
endif()

# The same bytes from every build of the same source.
include(${CMAKE_CURRENT_LIST_DIR}/reproducible.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
elseif(IMGSTAMP_INSTALL_LAYOUT STREQUAL "flat")
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB RPM)
endif()
if(NOT imgstamp_packages_nothing)
  include(CPack)
endif()

# The release's source archive, imgstamp-VERSION.tar.gz in the build folder, from the files that
# git tracks (cmake/source_archive.cmake): cmake --workflow --preset source.
add_custom_target(source_archive
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
          -DOUTPUT_DIR=${PROJECT_BINARY_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/source_archive.cmake
  COMMENT "Making imgstamp-${PROJECT_VERSION}.tar.gz from the files that git tracks"
  VERBATIM)
