# Every download bit for bit the same, whoever builds it, wherever and whenever: two clones at
# different paths, on different filesystems, a minute or a year apart, under another umask, time
# zone and locale, give the same bytes. CPack's settings do part of it; three scripts that CPack
# runs do the rest:
#
#   cpack_setup.cmake    before each package (CPACK_PROJECT_CONFIG_FILE): SOURCE_DATE_EPOCH from
#                        the source (cmake/source_date.cmake) unless the caller set it, and TZ=UTC
#   cpack_staging.cmake  once the files are staged (CPACK_PRE_BUILD_SCRIPTS): every staged file and
#                        folder gets that time, every folder the mode 0755, whatever the umask
#   cpack_repack.cmake   once CPack has made a package (CPACK_POST_BUILD_SCRIPTS): the .deb, the
#                        tarball and the zip made again with dpkg-deb, GNU tar and Info-ZIP zip,
#                        entries in name order and owned by root, for what CPack's own writers
#                        take from the disk (its directory order, the umask, the builder's uid, a
#                        folder's size on that filesystem)
#
# The RPM needs no second pass: rpmbuild is told to use SOURCE_DATE_EPOCH below.
set(CPACK_IMGSTAMP_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_setup.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_repack.cmake)

# The folders that the install makes in the staging folder, whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# rpm 4.18 takes SOURCE_DATE_EPOCH only when told to: as the build time, and as the latest time
# of a packaged file. The build host's name would be recorded too.
string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible")
