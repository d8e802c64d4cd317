# Run by CPack once it has made a package, before it copies it out (CPACK_POST_BUILD_SCRIPTS); see
# reproducible.cmake.
#
# CPack's own writers take from the disk what two builds of the same source do not share: the
# order in which the staging folder lists its entries (per filesystem, and per ext4 filesystem),
# the mode of the files it writes itself (the umask), the builder's uid (in the tarball and the
# zip), and, in the Debian package's Installed-Size, each folder's own size (4 KiB on ext4, a few
# bytes on tmpfs). So the .deb, the tarball and the zip are made again from the staged files, which
# cpack_staging.cmake has given the source's time and fixed modes, with the system's tools: entries
# in name order, owned by root, at SOURCE_DATE_EPOCH. Where a tool is missing, CPack's package
# stays, with a warning that it may not be reproducible.

# No setting from the caller's environment may reach the tools.
foreach(variable TAR_OPTIONS GZIP ZIPOPT ZIP)
  unset(ENV{${variable}})
endforeach()
set(ENV{LC_ALL} C)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

function(warn_not_repacked package tool)
  message(WARNING "No ${tool}: ${package} is CPack's own, and may differ from another build")
endfunction()

# Every entry below folder, in name order (bytes, as C sorts them), as paths relative to base.
function(entries_in_name_order folder base out)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${base}" "${folder}/*")
  list(SORT entries)
  set(${out} ${entries} PARENT_SCOPE)
endfunction()

# Installed-Size as dpkg-gencontrol counts it: each file's size in KiB, rounded up, and 1 KiB for
# each folder (which directories are shared among packages). A folder's own size is left out.
function(installed_size root out)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${entry}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  set(${out} ${kib} PARENT_SCOPE)
endfunction()

# dpkg-deb writes its ar members with fixed modes and times, and the data in name order; it is
# given CPack's control files and the staged tree, with an Installed-Size of its own.
function(repack_deb package)
  find_program(dpkg_deb dpkg-deb)
  if(NOT dpkg_deb)
    warn_not_repacked("${package}" dpkg-deb)
    return()
  endif()
  set(staging "${CPACK_TEMPORARY_DIRECTORY}")
  set(root "${CPACK_TOPLEVEL_DIRECTORY}/reproducible-deb")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}")
  # The staged tree's top folders, as CPack's data archive holds them (./usr/...), and its control
  # files, which CPack wrote beside them.
  foreach(member data control)
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf "${staging}/${member}.tar.gz"
                    OUTPUT_VARIABLE listing OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REPLACE "\n" ";" ${member}_entries "${listing}")
  endforeach()
  list(TRANSFORM data_entries REPLACE "^\\./([^/]+).*" "\\1")
  list(REMOVE_DUPLICATES data_entries)
  foreach(top IN LISTS data_entries)
    file(RENAME "${staging}/${top}" "${root}/${top}")
  endforeach()
  installed_size("${root}" kib)

  file(MAKE_DIRECTORY "${root}/DEBIAN")
  list(TRANSFORM control_entries REPLACE "^\\./" "")
  set(control_files "")
  foreach(name IN LISTS control_entries)
    file(READ "${staging}/${name}" text)
    if(name STREQUAL "control")
      string(REGEX REPLACE "(^|\n)Installed-Size: [0-9]+" "\\1Installed-Size: ${kib}" text
             "${text}")
      # One paragraph, without the empty line that CPack ends it with.
      string(REGEX REPLACE "\n+$" "\n" text "${text}")
    endif()
    file(WRITE "${root}/DEBIAN/${name}" "${text}")
    list(APPEND control_files "${root}/DEBIAN/${name}")
  endforeach()
  file(CHMOD "${root}" "${root}/DEBIAN" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(CHMOD ${control_files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  run(touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" "${root}" "${root}/DEBIAN" ${control_files})
  run(${dpkg_deb} --root-owner-group -Zgzip -z9 --build "${root}" "${package}")
endfunction()

# The staging folder is the archive's one top folder.
function(repack_tarball package)
  find_program(tar_program tar)
  find_program(gzip_program gzip)
  execute_process(COMMAND ${tar_program} --version OUTPUT_VARIABLE version ERROR_QUIET)
  if(NOT gzip_program OR NOT version MATCHES "GNU tar")
    warn_not_repacked("${package}" "GNU tar and gzip")
    return()
  endif()
  get_filename_component(parent "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
  get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
  execute_process(
    COMMAND ${tar_program} --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
            "--mtime=@$ENV{SOURCE_DATE_EPOCH}" -C "${parent}" -cf - "${top}"
    COMMAND ${gzip_program} -9n
    OUTPUT_FILE "${package}" RESULT_VARIABLE statuses RESULTS_VARIABLE each)
  if(NOT each STREQUAL "0;0")
    message(FATAL_ERROR "tar | gzip failed (${each}) for ${package}")
  endif()
endfunction()

# zip -X records no uid, gid or Unix times; its DOS times are local times, UTC here
# (cpack_setup.cmake). Entries are named one by one, in name order, folders with them.
function(repack_zip package)
  find_program(zip_program zip)
  if(NOT zip_program)
    warn_not_repacked("${package}" "zip (Info-ZIP)")
    return()
  endif()
  get_filename_component(parent "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
  get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
  entries_in_name_order("${CPACK_TEMPORARY_DIRECTORY}" "${parent}" entries)
  file(REMOVE "${package}")
  execute_process(COMMAND ${zip_program} -X -9 -q "${package}" "${top}" ${entries}
                  WORKING_DIRECTORY "${parent}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "zip failed (${status}) for ${package}")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    repack_deb("${package}")
  elseif(package MATCHES "\\.tar\\.gz$")
    repack_tarball("${package}")
  elseif(package MATCHES "\\.zip$")
    repack_zip("${package}")
  endif()
endforeach()
