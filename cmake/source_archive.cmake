# The release's source archive, imgstamp-VERSION.tar.gz: every file that git tracks in the
# checkout SOURCE_DIR, as the checkout holds it, in one folder imgstamp-VERSION/, which a project
# can unpack into its tree for add_subdirectory() or name as FetchContent's URL. The same bytes
# from every build of one commit, as the other downloads: entries in name order, owned by root,
# modes 0644 or 0755, every time SOURCE_DATE_EPOCH (the commit's), no name or time in the gzip
# header. It needs git, GNU tar and gzip.
#
#   cmake -DSOURCE_DIR=<checkout> -DVERSION=<version> -DOUTPUT_DIR=<folder> -P source_archive.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required IN ITEMS SOURCE_DIR VERSION OUTPUT_DIR)
  if("${${required}}" STREQUAL "")
    message(FATAL_ERROR "source_archive.cmake: ${required} is not set")
  endif()
endforeach()
foreach(tool IN ITEMS git tar gzip)
  find_program(${tool}_program ${tool} NO_CACHE)
  if(NOT ${tool}_program)
    message(FATAL_ERROR "source_archive.cmake: the source archive is made with ${tool}, and there "
                        "is none on the PATH")
  endif()
endforeach()
if(NOT EXISTS "${SOURCE_DIR}/.git")
  message(FATAL_ERROR "source_archive.cmake: ${SOURCE_DIR} is not a git checkout: the source "
                      "archive holds the files that git tracks")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/source_date.cmake)
imgstamp_source_date_epoch(${SOURCE_DIR} epoch)

# No setting from the caller's environment may reach the tools.
foreach(variable TAR_OPTIONS GZIP)
  unset(ENV{${variable}})
endforeach()
set(ENV{LC_ALL} C)

set(name imgstamp-${VERSION})
set(scratch "${OUTPUT_DIR}/${name}.source")
file(REMOVE_RECURSE "${scratch}")
file(MAKE_DIRECTORY "${scratch}")
# The names as they are, one a line, none quoted.
execute_process(COMMAND "${git_program}" -c safe.directory=* -c core.quotePath=false ls-files
  WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_FILE "${scratch}/files" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "source_archive.cmake: git ls-files failed in ${SOURCE_DIR} (${status})")
endif()
execute_process(
  COMMAND "${tar_program}" --create --file "${scratch}/${name}.tar" --directory "${SOURCE_DIR}"
          --verbatim-files-from --files-from "${scratch}/files" --sort=name --format=gnu
          --owner=0 --group=0 --numeric-owner --mode=u+rw,go=rX,go-w --mtime=@${epoch}
          "--transform=s,^,${name}/,"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "source_archive.cmake: tar failed (${status})")
endif()
execute_process(COMMAND "${gzip_program}" -9nf "${scratch}/${name}.tar" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "source_archive.cmake: gzip failed (${status})")
endif()
file(RENAME "${scratch}/${name}.tar.gz" "${OUTPUT_DIR}/${name}.tar.gz")
file(REMOVE_RECURSE "${scratch}")
message(STATUS "Source archive: ${OUTPUT_DIR}/${name}.tar.gz")
