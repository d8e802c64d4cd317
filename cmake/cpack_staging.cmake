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
