# The one time that every artifact records (SOURCE_DATE_EPOCH, in seconds since 1970), so that two
# builds of the same source give the same bytes whenever and wherever they run. It is, in this
# order:
#   - SOURCE_DATE_EPOCH from the environment, when the caller sets it;
#   - the time of the last commit, in a git checkout;
#   - elsewhere (a copy of the source without its history), midnight UTC of the newest dated
#     entry of CHANGELOG.md, a date that the source itself fixes;
#   - 1980-01-01 if there is none, the earliest time that a zip's DOS times can hold.
#
# CPack asks for it each time it packages (cmake/package_environment.cmake.in), so that a new commit
# is seen without a new configure. A checkout owned by another user is read all the same
# (safe.directory): git is only asked for a time, and its answer must not depend on who asks.
#
#   imgstamp_source_date_epoch(SOURCE_DIR OUTPUT_VARIABLE)

function(imgstamp_changelog_epoch source_dir out)
  file(STRINGS ${source_dir}/CHANGELOG.md headings
       REGEX "^## \\[[^]]+\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]")
  set(newest "")
  foreach(heading IN LISTS headings)
    string(REGEX MATCH "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]" date "${heading}")
    if(date STRGREATER newest)
      set(newest "${date}")
    endif()
  endforeach()
  if(newest STREQUAL "")
    set(${out} 315532800 PARENT_SCOPE)
    return()
  endif()
  # Days since 1970-01-01 of a date in the Gregorian calendar (Howard Hinnant's days_from_civil).
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" _ "${newest}")
  math(EXPR y "${CMAKE_MATCH_1}")
  math(EXPR m "${CMAKE_MATCH_2}")
  math(EXPR d "${CMAKE_MATCH_3}")
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  if(m GREATER 2)
    math(EXPR mp "${m} - 3")
  else()
    math(EXPR mp "${m} + 9")
  endif()
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR seconds "${days} * 86400")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

function(imgstamp_source_date_epoch source_dir out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(${out} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  find_program(git_program git)
  if(git_program AND EXISTS ${source_dir}/.git)
    execute_process(
      COMMAND ${git_program} -c safe.directory=* log -1 --format=%ct
      WORKING_DIRECTORY ${source_dir}
      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(${out} ${commit_time} PARENT_SCOPE)
      return()
    endif()
  endif()
  imgstamp_changelog_epoch(${source_dir} changelog_time)
  set(${out} ${changelog_time} PARENT_SCOPE)
endfunction()
