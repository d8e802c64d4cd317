# Run by CPack once it has staged the files of a package, before it makes it
# (CPACK_PRE_BUILD_SCRIPTS); see reproducible.cmake.
#
# A staged file keeps the time of its source or of its build, and a folder gets the time and the
# mode (under the umask) of its making: none of them may reach the package. Every file and folder
# gets the source's time, SOURCE_DATE_EPOCH (cpack_setup.cmake), and every folder rwxr-xr-x.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
list(APPEND staged "${CPACK_TEMPORARY_DIRECTORY}")
foreach(entry IN LISTS staged)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                      WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
# CMake sets no file's time; touch does (-h: a link's own).
execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${staged} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "touch could not set the staged files' times")
endif()

# A cross build's Debian package: dpkg-shlibdeps knows the libraries of the host's architectures
# alone, so the dependency on the C library comes from the program's own needs. glibc versions each
# symbol by the release that brought it, and Debian's libc6 is versioned as glibc: the newest
# GLIBC_ version the program needs is the oldest libc6 it runs on, as dpkg-shlibdeps would say.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_IMGSTAMP_CROSS_OBJDUMP)
  set(program "${CPACK_TEMPORARY_DIRECTORY}/${CPACK_IMGSTAMP_PROGRAM}")
  execute_process(COMMAND ${CPACK_IMGSTAMP_CROSS_OBJDUMP} -p "${program}"
                  OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_IMGSTAMP_CROSS_OBJDUMP} cannot read ${program}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^ \n]+" needed "${headers}")
  foreach(library IN LISTS needed)
    string(REGEX REPLACE "^NEEDED +" "" library "${library}")
    # The C library and its dynamic loader, both in libc6.
    if(NOT library MATCHES "^(libc\\.so\\.6|ld-linux[-a-z0-9_]*\\.so\\.[0-9]+|ld64\\.so\\.[0-9]+)$")
      message(FATAL_ERROR "${program} needs ${library}: its package is not known here")
    endif()
  endforeach()
  string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" versions "${headers}")
  set(newest 0)
  foreach(version IN LISTS versions)
    string(REPLACE "GLIBC_" "" version "${version}")
    if(version VERSION_GREATER newest)
      set(newest ${version})
    endif()
  endforeach()
  if(newest STREQUAL "0")
    message(FATAL_ERROR "${program} names no GLIBC_ version")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
endif()
