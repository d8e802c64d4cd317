# Read by CPack before it makes each package (CPACK_PROJECT_CONFIG_FILE); see reproducible.cmake.
#
# The time that every packaging tool writes: CPack's own archives, dpkg-deb, rpmbuild (told so in
# reproducible.cmake) and strip, which writes it into a Windows program's header. Set here, in
# CPack's own environment, the tools that CPack runs inherit it.
include(${CPACK_IMGSTAMP_SOURCE_DIR}/cmake/source_date.cmake)
imgstamp_source_date_epoch(${CPACK_IMGSTAMP_SOURCE_DIR} source_date_epoch)
set(ENV{SOURCE_DATE_EPOCH} ${source_date_epoch})
# A zip holds DOS times, which are local times: those of UTC, wherever the zip is made.
set(ENV{TZ} UTC)
