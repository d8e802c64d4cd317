# imgstamp_stamp(): imgstamp as a step of a CMake build. The installed package's config and the
# source tree's own CMakeLists.txt both include this file, so a project gets the same function
# whether it finds an installed imgstamp or builds it as a subproject; either way the program is
# the target imgstamp::imgstamp.
#
#   imgstamp_stamp(OUTPUT <out> INPUT <in> STACK <value> HEAP <value>)
#     A custom command that makes <out>, a copy of <in> with both fields set, whenever <in> or the
#     program changes. Some target must list <out> among its sources or DEPENDS for it to run.
#   imgstamp_stamp(TARGET <target> IMAGE <file> STACK <value> HEAP <value>)
#     A step after each build of <target> that sets both fields in <file> itself (--in-place): for a
#     target that writes the image, e.g. IMAGE $<TARGET_FILE:<target>>.
#
# Either field may instead come from a symbol of a linked file, as the linker script defines it:
#   SYMBOLS_FROM <elf> STACK_SYMBOL <name> HEAP_SYMBOL <name>
# in place of STACK <value> and HEAP <value>, or of one of them. At build time the step reads the
# symbols' values from <elf> with the toolchain's nm (CMAKE_NM), in imgstamp_symbols.cmake beside
# this file, and stamps with them; the OUTPUT form is made again whenever <elf> changes, the
# TARGET form runs after each build of <target> as ever (so its <elf> is best <target>'s own link).
# <elf> is a path (a relative one is read from the current binary folder) or $<TARGET_FILE:...>.
# A symbol that <elf> does not define, defines more than once, or gives a value wider than 32
# bits fails the build. A toolchain without nm is refused at configure time.
#
# Relative paths are read as add_custom_command() reads them: <in> from the current source folder,
# <out> and <file> from the current binary folder. A STACK or HEAP value must be, whole, an
# optional sign, an optional 0x and one to eight hexadecimal digits: the program reads anything
# else as scanf's %x would (1OOOOO as 00000001), so anything else stops the configure here. A
# value that holds a generator expression is known only at generation, and is passed on as it is.
include_guard(GLOBAL)
# A function runs under the policies in effect where it was defined: these, whatever the calling
# project's own cmake_minimum_required() says.
cmake_policy(PUSH)
cmake_policy(VERSION 3.15...3.25)

# What imgstamp makes of TEXT as a field value, as eight hexadecimal digits in result_var, or
# empty where it refuses TEXT for want of a digit. The program's own reading, restated: white
# space skipped, one optional sign, an optional 0x or 0X (whose 0 is a digit read), hexadecimal
# digits up to the first other character; past eight significant digits the value saturates at
# 7FFFFFFF (80000000 after a -), else a - negates it modulo 2^32.
function(_imgstamp_value_as_read text result_var)
  string(ASCII 11 vertical_tab)
  string(ASCII 12 form_feed)
  # The # in front keeps the match from being empty, which string(REGEX) refuses.
  string(REGEX MATCH "^#[ \t\n\r${vertical_tab}${form_feed}]*([-+]?)(0[xX])?([0-9a-fA-F]*)" _
         "#${text}")
  set(sign "${CMAKE_MATCH_1}")
  set(prefix "${CMAKE_MATCH_2}")
  set(digits "${CMAKE_MATCH_3}")
  if(prefix STREQUAL "" AND digits STREQUAL "")
    set(${result_var} "" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "^0+" "" significant "${digits}")
  string(LENGTH "${significant}" length)
  if(length GREATER 8)
    if(sign STREQUAL "-")
      set(value 80000000)
    else()
      set(value 7FFFFFFF)
    endif()
  else()
    if(significant STREQUAL "")
      set(significant 0)
    endif()
    if(sign STREQUAL "-")
      math(EXPR value "(0x100000000 - 0x${significant}) % 0x100000000" OUTPUT_FORMAT HEXADECIMAL)
    else()
      math(EXPR value "0x${significant}" OUTPUT_FORMAT HEXADECIMAL)
    endif()
    string(SUBSTRING "${value}" 2 -1 value)
    string(TOUPPER "${value}" value)
    string(LENGTH "${value}" length)
    math(EXPR padding "8 - ${length}")
    string(REPEAT 0 ${padding} zeros)
    set(value "${zeros}${value}")
  endif()
  set(${result_var} "${value}" PARENT_SCOPE)
endfunction()

# Stops the configure where the FIELD value TEXT is not plainly a hexadecimal number, saying what
# the program would have made of it.
function(_imgstamp_check_value field text)
  string(FIND "${text}" "$<" generator_expression)
  if(NOT generator_expression EQUAL -1)
    return()
  endif()
  if(text MATCHES "^[-+]?(0[xX])?([0-9a-fA-F]+)$")
    string(LENGTH "${CMAKE_MATCH_2}" length)
    if(length LESS_EQUAL 8)
      return()
    endif()
  endif()
  _imgstamp_value_as_read("${text}" read)
  if(read STREQUAL "")
    set(reading "imgstamp would refuse it")
  else()
    set(reading "imgstamp would read it as ${read}")
  endif()
  message(FATAL_ERROR "imgstamp_stamp: ${field} ${text} is not a hexadecimal value; ${reading}")
endfunction()

function(imgstamp_stamp)
  cmake_parse_arguments(PARSE_ARGV 0 arg ""
    "OUTPUT;INPUT;TARGET;IMAGE;STACK;HEAP;SYMBOLS_FROM;STACK_SYMBOL;HEAP_SYMBOL" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "imgstamp_stamp: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(keyword IN LISTS arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "imgstamp_stamp: ${keyword} needs a value")
  endforeach()

  if(DEFINED arg_OUTPUT OR DEFINED arg_INPUT)
    set(form OUTPUT)
    set(form_keywords OUTPUT INPUT)
  elseif(DEFINED arg_TARGET OR DEFINED arg_IMAGE)
    set(form TARGET)
    set(form_keywords TARGET IMAGE)
  else()
    message(FATAL_ERROR "imgstamp_stamp: give OUTPUT and INPUT, or TARGET and IMAGE")
  endif()
  if(form STREQUAL "OUTPUT" AND (DEFINED arg_TARGET OR DEFINED arg_IMAGE))
    message(FATAL_ERROR "imgstamp_stamp: give OUTPUT and INPUT (a new file) or TARGET and IMAGE "
                        "(in place), not both")
  endif()
  foreach(keyword IN LISTS form_keywords)
    if("${arg_${keyword}}" STREQUAL "")
      message(FATAL_ERROR "imgstamp_stamp: ${keyword} is missing")
    endif()
  endforeach()

  # Each field from a value or from a symbol, and a symbol only with the file that defines it.
  set(symbols_used FALSE)
  foreach(field IN ITEMS STACK HEAP)
    if(NOT "${arg_${field}}" STREQUAL "" AND NOT "${arg_${field}_SYMBOL}" STREQUAL "")
      message(FATAL_ERROR "imgstamp_stamp: give ${field} or ${field}_SYMBOL, not both")
    elseif(NOT "${arg_${field}_SYMBOL}" STREQUAL "")
      set(symbols_used TRUE)
      if("${arg_SYMBOLS_FROM}" STREQUAL "")
        message(FATAL_ERROR
          "imgstamp_stamp: ${field}_SYMBOL needs SYMBOLS_FROM, the linked file that defines it")
      endif()
    elseif("${arg_${field}}" STREQUAL "")
      message(FATAL_ERROR "imgstamp_stamp: ${field} is missing: give ${field} or ${field}_SYMBOL")
    endif()
  endforeach()
  if(NOT symbols_used AND NOT "${arg_SYMBOLS_FROM}" STREQUAL "")
    message(FATAL_ERROR
      "imgstamp_stamp: SYMBOLS_FROM without STACK_SYMBOL or HEAP_SYMBOL")
  endif()
  foreach(field IN ITEMS STACK HEAP)
    if(NOT "${arg_${field}}" STREQUAL "")
      _imgstamp_check_value(${field} "${arg_${field}}")
    endif()
  endforeach()

  if(NOT TARGET imgstamp::imgstamp)
    message(FATAL_ERROR "imgstamp_stamp: there is no imgstamp::imgstamp target: "
                        "find_package(imgstamp) or add imgstamp's source folder first")
  endif()
  # Built here as a subproject of a cross build, the program is for the target machine: unless an
  # emulator runs it, the build would stop at its first image with an exec format error.
  get_target_property(imported imgstamp::imgstamp IMPORTED)
  get_target_property(emulator imgstamp::imgstamp CROSSCOMPILING_EMULATOR)
  if(CMAKE_CROSSCOMPILING AND NOT imported AND NOT emulator)
    message(FATAL_ERROR
      "imgstamp_stamp: imgstamp is being cross-compiled with this build, and its program cannot "
      "run here; use an installed imgstamp (find_package) built for this machine")
  endif()

  if(symbols_used)
    # It finds its script by CMAKE_CURRENT_FUNCTION_LIST_DIR, and a bare nm by find_program's
    # NO_CACHE.
    if(CMAKE_VERSION VERSION_LESS 3.21)
      message(FATAL_ERROR "imgstamp_stamp: SYMBOLS_FROM needs CMake 3.21 or later")
    endif()
    # The toolchain's own nm reads its own target's files, whatever the machine: ARM, RISC-V, 32
    # or 64 bits. A bare name is looked for on the PATH.
    if(NOT CMAKE_NM)
      message(FATAL_ERROR
        "imgstamp_stamp: SYMBOLS_FROM reads the symbols with the toolchain's nm, and this "
        "toolchain has none (CMAKE_NM is '${CMAKE_NM}'): set CMAKE_NM to its nm")
    endif()
    set(imgstamp_nm "${CMAKE_NM}")
    if(NOT IS_ABSOLUTE "${imgstamp_nm}")
      unset(imgstamp_nm)
      find_program(imgstamp_nm NAMES "${CMAKE_NM}" NO_CACHE)
    endif()
    if(NOT imgstamp_nm OR NOT EXISTS "${imgstamp_nm}" OR IS_DIRECTORY "${imgstamp_nm}")
      message(FATAL_ERROR
        "imgstamp_stamp: SYMBOLS_FROM reads the symbols with the toolchain's nm, and CMAKE_NM "
        "${CMAKE_NM} is not found")
    endif()
    set(symbols_from "${arg_SYMBOLS_FROM}")
    string(FIND "${symbols_from}" "$<" generator_expression)
    if(generator_expression EQUAL -1)
      get_filename_component(symbols_from "${symbols_from}" ABSOLUTE
                             BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
    # The program runs from the script as the custom command would run it: through the emulator
    # that CMake would put in front of a program built here.
    # A list: its semicolons kept for the script, through the lists made of the command below.
    set(script_emulator "")
    if(CMAKE_CROSSCOMPILING AND NOT imported AND emulator)
      string(REPLACE ";" "$<SEMICOLON>" script_emulator "${emulator}")
    endif()
    set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/imgstamp_symbols.cmake")
    set(run_script
      "${CMAKE_COMMAND}" "-DIMGSTAMP=$<TARGET_FILE:imgstamp::imgstamp>"
      "-DEMULATOR=${script_emulator}" "-DNM=${imgstamp_nm}" "-DSYMBOLS_FROM=${symbols_from}"
      "-DSTACK=${arg_STACK}" "-DSTACK_SYMBOL=${arg_STACK_SYMBOL}"
      "-DHEAP=${arg_HEAP}" "-DHEAP_SYMBOL=${arg_HEAP_SYMBOL}")
  endif()

  if(form STREQUAL "OUTPUT")
    get_filename_component(input "${arg_INPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    get_filename_component(output_dir "${output}" DIRECTORY)
    file(RELATIVE_PATH shown "${CMAKE_BINARY_DIR}" "${output}")
    # DEPENDS on the target, not only COMMAND: that makes the program's file a dependency too, so
    # that a new imgstamp stamps the images again. With symbols, the file that defines them and
    # the script that reads them are dependencies as well: a new link (a linker script that moves
    # the stack) stamps the image again.
    if(symbols_used)
      set(stamp ${run_script} "-DINPUT=${input}" "-DOUTPUT=${output}" -P "${script}")
      set(symbol_depends "${symbols_from}" "${script}")
    else()
      set(stamp imgstamp::imgstamp "${arg_STACK}" "${arg_HEAP}" "${input}" "${output}")
      set(symbol_depends "")
    endif()
    add_custom_command(OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
      COMMAND ${stamp}
      DEPENDS "${input}" imgstamp::imgstamp ${symbol_depends}
      COMMENT "Stamping ${shown}"
      VERBATIM)
  else()
    if(NOT TARGET "${arg_TARGET}")
      message(FATAL_ERROR "imgstamp_stamp: TARGET ${arg_TARGET} is not a target")
    endif()
    if(symbols_used)
      set(stamp ${run_script} "-DIMAGE=${arg_IMAGE}" -P "${script}")
    else()
      set(stamp imgstamp::imgstamp --in-place "${arg_STACK}" "${arg_HEAP}" "${arg_IMAGE}")
    endif()
    # The working folder makes a relative IMAGE the same file under every generator.
    add_custom_command(TARGET "${arg_TARGET}" POST_BUILD
      COMMAND ${stamp}
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      COMMENT "Stamping the image of ${arg_TARGET} in place"
      VERBATIM)
  endif()
endfunction()

cmake_policy(POP)
